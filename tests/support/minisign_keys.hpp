#pragma once
// Key pairs and signatures made by Debian's minisign tool, for tests of the
// update check: each MinisignKeys is a fresh unencrypted key pair in a
// folder of its own.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "temp_dir.hpp"

namespace quillane::testing {

class MinisignKeys {
public:
    MinisignKeys() { run("minisign -G -W -p " + quoted(pub()) + " -s " + quoted(sec()) + " >/dev/null 2>&1"); }

    // The .pub file's text ("untrusted comment: …" and the key line).
    std::string public_key_file() const { return read_file(pub()); }
    // The key as the program's setting holds it: the .pub file, base64.
    std::string setting() const {
        const std::string text = public_key_file();
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        const int n =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    // Signs the file and gives the .minisig text. Default: minisign's
    // prehashed form ("ED"); legacy: the plain one ("Ed").
    std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const {
        const auto sig = dir_.path() / (file.filename().string() + (legacy ? ".legacy" : "") + ".minisig");
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(sec()) + " -m " + quoted(file) + " -x " +
            quoted(sig) + " -t " + quoted(std::string(trusted_comment)) + " >/dev/null 2>&1");
        return read_file(sig);
    }

    // Signs an update package the way releases are signed: the trusted
    // comment binds the file name, the version and the target.
    std::string sign_update(const std::filesystem::path& file, std::string_view version,
                            std::string_view target = "linux", std::string_view arch = "x86_64") const {
        return sign(file, update_comment(file.filename().string(), version, target, arch));
    }
    static std::string update_comment(std::string_view file_name, std::string_view version,
                                      std::string_view target = "linux", std::string_view arch = "x86_64") {
        return "timestamp:1\tfile:" + std::string(file_name) + "\tversion:" + std::string(version) +
               "\ttarget:" + std::string(target) + "\tarch:" + std::string(arch);
    }

private:
    static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
    std::filesystem::path sec() const { return dir_.path() / "key.sec"; }

    TempDir dir_;
};

}  // namespace quillane::testing
