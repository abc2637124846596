// Costs of the end-to-end text encryption, next to the openssl tool's own
// figures measured in the same run:
//   derive_key                against `openssl kdf ... PBKDF2` with the same parameters;
//   encrypt/decrypt of 1 MiB  against `openssl speed -evp aes-256-gcm` on 1 MiB blocks.
// encrypt_text and decrypt_text include the base64 text form; the raw
// AES-256-GCM calls are timed as well to show what that costs.
//
// Usage: crypto_bench [rounds]   (default 7; medians are printed)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sync/crypto.hpp"

namespace {

using namespace quillane::sync;
using clock_type = std::chrono::steady_clock;

constexpr const char* passphrase = "benchmark passphrase";
constexpr std::size_t mebibyte = 1 << 20;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double time_ms(const std::function<void()>& f) {
    const auto start = clock_type::now();
    f();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Runs a shell command, returns its standard output (empty on failure).
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    if (::pclose(pipe) != 0) out.clear();
    return out;
}

std::string to_openssl_hex(const SyncKey& key) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[key[i] >> 4]);
        out.push_back(digits[key[i] & 15]);
    }
    return out;
}

// "AES-256-GCM    2884200.81k" -> bytes per second.
double openssl_speed_bytes_per_second() {
    const std::string out =
        run("timeout 120 openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 2 2>/dev/null");
    const auto pos = out.find("AES-256-GCM");
    if (pos == std::string::npos) return 0;
    const auto line_end = out.find('\n', pos);
    const std::string line = out.substr(pos, line_end - pos);
    const auto num = line.find_first_of("0123456789", std::string("AES-256-GCM").size());
    if (num == std::string::npos) return 0;
    return std::strtod(line.c_str() + num, nullptr) * 1000.0;  // figures are in 1000s of bytes
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    // --- key derivation ---
    SyncKey key{};
    std::vector<double> ours;
    for (int i = 0; i < rounds; ++i) ours.push_back(time_ms([&] { key = derive_key(passphrase); }));

    const std::string kdf_command = std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:") +
                                    passphrase + "' -kdfopt 'salt:" + std::string(SYNC_SALT) +
                                    "' -kdfopt iter:" + std::to_string(KDF_ITERATIONS) + " PBKDF2";
    std::vector<double> tool, startup;
    std::string tool_key;
    for (int i = 0; i < rounds; ++i) {
        tool.push_back(time_ms([&] { tool_key = run(kdf_command); }));
        startup.push_back(time_ms([&] { run("openssl version"); }));
    }
    while (!tool_key.empty() && (tool_key.back() == '\n' || tool_key.back() == ' ')) tool_key.pop_back();

    const double ours_ms = median(ours);
    const double tool_ms = median(tool);
    const double start_ms = median(startup);
    const double tool_kdf_ms = std::max(tool_ms - start_ms, 0.001);
    std::printf("derive_key, PBKDF2-HMAC-SHA256 x %u: median %.1f ms over %d rounds\n", KDF_ITERATIONS, ours_ms,
                rounds);
    std::printf("openssl kdf, same parameters: median %.1f ms with process start, %.1f ms without (start %.1f ms)\n",
                tool_ms, tool_kdf_ms, start_ms);
    std::printf("  same key as openssl: %s\n", tool_key == to_openssl_hex(key) ? "yes" : "NO");
    std::printf("  ratio derive_key / openssl kdf (start removed): %.2f\n", ours_ms / tool_kdf_ms);

    // --- 1 MiB of text ---
    const std::string plain(mebibyte, 'q');
    std::string encrypted;
    std::vector<double> enc, dec, seal, open;
    const std::array<std::uint8_t, NONCE_BYTES> nonce{};
    std::vector<std::uint8_t> sealed;
    const std::span<const std::uint8_t> plain_bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    bool all_ok = true;
    for (int i = 0; i < rounds * 4; ++i) {
        enc.push_back(time_ms([&] { encrypted = encrypt_text(key, plain).value(); }));
        dec.push_back(time_ms([&] { all_ok = all_ok && decrypt_text(key, encrypted).has_value(); }));
        seal.push_back(time_ms([&] { sealed = aes256gcm_seal(key, nonce, plain_bytes).value(); }));
        open.push_back(time_ms([&] { all_ok = all_ok && aes256gcm_open(key, nonce, sealed).has_value(); }));
    }
    auto rate = [](double ms) { return static_cast<double>(mebibyte) / (ms / 1000.0) / (1 << 30); };
    std::printf("encrypt_text 1 MiB: median %.3f ms (%.2f GiB/s), text form included\n", median(enc),
                rate(median(enc)));
    std::printf("decrypt_text 1 MiB: median %.3f ms (%.2f GiB/s), text form and UTF-8 check included\n",
                median(dec), rate(median(dec)));
    std::printf("AES-256-GCM seal 1 MiB: median %.3f ms (%.2f GiB/s)\n", median(seal), rate(median(seal)));
    std::printf("AES-256-GCM open 1 MiB: median %.3f ms (%.2f GiB/s)\n", median(open), rate(median(open)));

    const double speed = openssl_speed_bytes_per_second();
    if (speed > 0) {
        const double speed_ms = static_cast<double>(mebibyte) / speed * 1000.0;
        std::printf("openssl speed -evp aes-256-gcm, 1 MiB blocks: %.3f ms per MiB (%.2f GiB/s)\n", speed_ms,
                    speed / (1 << 30));
        std::printf("  ratio seal / openssl speed: %.2f; encrypt_text / openssl speed: %.2f; "
                    "decrypt_text / openssl speed: %.2f\n",
                    median(seal) / speed_ms, median(enc) / speed_ms, median(dec) / speed_ms);
    } else {
        std::printf("openssl speed: no figure (is the openssl tool installed?)\n");
    }
    return all_ok ? 0 : 1;
}
