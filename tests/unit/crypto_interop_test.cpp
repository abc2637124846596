// The encrypted text form against an independent implementation: Debian's
// python3-cryptography derives the same keys, reads what this program writes
// and writes what it reads.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "sync/crypto.hpp"
#include "temp_dir.hpp"

namespace quillane::sync {
namespace {

// Debian's interpreter, where python3-cryptography is installed; the python3
// on PATH may be another one.
constexpr const char* python = "/usr/bin/python3";

std::string to_hex(const SyncKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : key) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

json::Value run_python(const json::Value& request) {
    testing::TempDir dir;
    const auto in = dir.path() / "request.json";
    const auto out = dir.path() / "reply.json";
    std::ofstream(in) << json::dump(request);
    // timeout: the test must end even if the interpreter hangs.
    const std::string command = std::string("timeout 120 ") + python + " " + QUILLANE_CRYPTO_INTEROP_SCRIPT + " < " +
                                in.string() + " > " + out.string();
    const int status = std::system(command.c_str());
    if (status != 0) {
        ADD_FAILURE() << "the Python side failed (" << status << "): " << command;
        return json::Value();
    }
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    auto reply = json::parse_text(text.str());
    if (!reply) {
        ADD_FAILURE() << "unreadable reply: " << reply.error();
        return json::Value();
    }
    return std::move(reply).value();
}

TEST(CryptoInterop, KeysAndTextsAgreeWithPythonCryptography) {
    const std::vector<std::string> passphrases = {
        "correct horse battery staple",
        "",
        " leading blank",
        "p\xc3\xa4sswo\xcc\x88rd \xf0\x9f\x94\x91",  // non-ASCII, decomposed umlaut included
        std::string(64, 'k'),                        // exactly one HMAC block
        std::string(65, 'k'),                        // one byte over: hashed first
        std::string(300, 'z'),
    };
    const std::vector<std::string> texts = {
        "",
        "hello",
        "multi\nline\ttext with \"quotes\" and \\ backslashes",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x8e\x89 h\xc3\xa9llo",
        std::string(10000, 'x') + "end",
        // Around the pieces encrypt_text and decrypt_text work in (6144
        // bytes): the tag ends one piece or straddles two.
        std::string(6128, 'p'),
        std::string(6129, 'p'),
        std::string(12290, 'p') + "\xf0\x9f\x8e\x89",
    };

    // 200000 rounds cost tens of milliseconds: derive each key once.
    std::vector<SyncKey> keys;
    for (const auto& p : passphrases) keys.push_back(derive_key(p));

    json::Value request;
    request["salt"] = std::string(SYNC_SALT);
    request["iterations"] = KDF_ITERATIONS;
    request["passphrases"] = passphrases;
    request["encrypt"] = json::Value::array();
    request["decrypt"] = json::Value::array();
    std::vector<std::string> ours;  // what this program wrote, in request order
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& passphrase = passphrases[i % passphrases.size()];
        request["encrypt"].push_back({{"passphrase", passphrase}, {"text", texts[i]}});
        const auto encrypted = encrypt_text(keys[i % keys.size()], texts[i]);
        ASSERT_TRUE(encrypted);
        ours.push_back(*encrypted);
        request["decrypt"].push_back({{"passphrase", passphrase}, {"text", *encrypted}});
    }
    // Read under another passphrase, the text must be refused there too.
    request["decrypt"].push_back({{"passphrase", "wrong"}, {"text", ours[1]}});

    const json::Value reply = run_python(request);
    ASSERT_TRUE(reply.is_object());

    ASSERT_EQ(reply["keys"].size(), passphrases.size());
    for (std::size_t i = 0; i < passphrases.size(); ++i) {
        EXPECT_EQ(reply["keys"][i], to_hex(keys[i])) << "passphrase " << i;
    }

    ASSERT_EQ(reply["decrypted"].size(), texts.size() + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(reply["decrypted"][i], texts[i]) << "Python reading our text " << i;
    }
    EXPECT_TRUE(reply["decrypted"][texts.size()].is_null());

    ASSERT_EQ(reply["encrypted"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string theirs = reply["encrypted"][i];
        EXPECT_EQ(theirs.size(), ours[i].size());
        EXPECT_EQ(decrypt_text(keys[i % keys.size()], theirs), texts[i]) << "reading Python's text " << i;
    }
}

}  // namespace
}  // namespace quillane::sync
