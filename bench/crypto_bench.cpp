// derive_key against the openssl tool's PBKDF2 with the same parameters.
//
// Each round runs, in an order that moves by one each round: derive_key; the
// tool with the program's 200000 iterations; the tool with one iteration,
// which is the tool's own start (process, library, provider loading) with a
// negligible derivation. The tool's derivation at the median is the median of
// the second minus the third within each round, so drift of the machine
// cancels out; at the min it is the least disturbed run of each, the min of
// the second minus the min of the third.
//
// The 1 MiB texts are measured by text_crypto_bench, against the EVP call in
// the same process.
//
// Usage: crypto_bench [rounds]   (default 15; run the release build)

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "sync/crypto.hpp"

namespace {

using namespace quillane::sync;
using quillane::bench::summarise;
using quillane::bench::time_ms;

constexpr const char* passphrase = "benchmark passphrase";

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

std::string kdf_command(std::uint32_t iterations) {
    return std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:") + passphrase +
           "' -kdfopt 'salt:" + std::string(SYNC_SALT) + "' -kdfopt iter:" + std::to_string(iterations) + " PBKDF2";
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    quillane::bench::print_machine("start");

    SyncKey key{};
    std::string tool_key;
    const std::string full = kdf_command(KDF_ITERATIONS), start_only = kdf_command(1);
    struct Series {
        std::function<void()> run;
        std::vector<double> ms;
    };
    Series series[] = {
        {[&] { key = derive_key(passphrase); }, {}},
        {[&] { tool_key = run(full); }, {}},
        {[&] { (void)run(start_only); }, {}},
    };
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            auto& s = series[(k + r) % 3];
            s.ms.push_back(time_ms(s.run));
        }
    }
    while (!tool_key.empty() && (tool_key.back() == '\n' || tool_key.back() == ' ')) tool_key.pop_back();
    std::vector<double> tool_kdf;
    for (int r = 0; r < rounds; ++r) tool_kdf.push_back(series[1].ms[r] - series[2].ms[r]);

    const auto ours = summarise(series[0].ms), tool = summarise(series[1].ms), start = summarise(series[2].ms);
    const quillane::bench::Summary kdf{tool.min - start.min, summarise(tool_kdf).median, 0};
    std::printf("%d rounds interleaved, PBKDF2-HMAC-SHA256 x %u\n", rounds, KDF_ITERATIONS);
    std::printf("  derive_key                          min %6.1f ms   median %6.1f ms\n", ours.min, ours.median);
    std::printf("  openssl kdf, whole process          min %6.1f ms   median %6.1f ms\n", tool.min, tool.median);
    std::printf("  openssl kdf, 1 iteration (start)    min %6.1f ms   median %6.1f ms\n", start.min, start.median);
    std::printf("  openssl kdf less its start          min %6.1f ms   median %6.1f ms\n", kdf.min, kdf.median);
    std::printf("  same key as openssl: %s\n", tool_key == to_openssl_hex(key) ? "yes" : "NO");
    std::printf("  derive_key / openssl's derivation: %.2f at the median, %.2f at the min\n", ours.median / kdf.median,
                ours.min / kdf.min);
    quillane::bench::print_machine("end");
    return tool_key == to_openssl_hex(key) ? 0 : 1;
}
