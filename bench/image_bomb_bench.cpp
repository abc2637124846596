// The peak memory of receiving an image item: decode, pixel digest and the
// clipboard write (PNG and bitmap encodings into the in-memory clipboard), as
// download_image does it, for small files that claim large images against an
// ordinary large image (a noisy 4K-wide screenshot's worth of 1-bit pixels).
//
// Peak memory only grows within a process, so every round runs in a child of
// its own, which reports its peak resident set (VmHWM) above the one it had
// when it started. Cases are interleaved round by round; min and median.
//
//   image_bomb_bench [rounds]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "fake_clipboard.hpp"
#include "png_fixtures.hpp"

namespace {

long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
};

// In the child: what one received item costs, in KiB above the start.
long receive(const std::vector<std::uint8_t>& file, bool* written) {
    const long before = vm_hwm_kib();
    quillane::fakes::FakeClipboard board;
    auto image = quillane::clipboard::decode_image_file(file);
    *written = false;
    if (image) {
        (void)quillane::clipboard::pixel_digest(*image);
        *written = quillane::clipboard::set_clipboard_image(board, *image).ok();
    }
    return vm_hwm_kib() - before;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    quillane::bench::print_machine("start");
    std::vector<Case> cases;
    cases.push_back({"1-bit 11585 x 11585 of zeros (16 KB)", quillane::testing::one_bit_png(11585, 11585, false)});
    cases.push_back({"1-bit 5792 x 5792 of zeros", quillane::testing::one_bit_png(5792, 5792, false)});
    cases.push_back(
        {"1-bit 3840 x 2160 of zeros (a flat 4K screen)", quillane::testing::one_bit_png(3840, 2160, false)});
    cases.push_back({"1-bit 3840 x 2160 of noise (reference)", quillane::testing::one_bit_png(3840, 2160, true)});

    std::vector<std::vector<double>> kib(cases.size());
    std::vector<bool> written(cases.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            int pipe_fds[2];
            if (::pipe(pipe_fds) != 0) return 1;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(pipe_fds[0]);
                bool ok = false;
                const long used[2] = {receive(cases[i].file, &ok), ok ? 1 : 0};
                (void)!::write(pipe_fds[1], used, sizeof used);
                ::_exit(0);
            }
            ::close(pipe_fds[1]);
            long used[2] = {-1, 0};
            (void)!::read(pipe_fds[0], used, sizeof used);
            ::close(pipe_fds[0]);
            ::waitpid(child, nullptr, 0);
            kib[i].push_back(static_cast<double>(used[0]));
            written[i] = used[1] != 0;
        }
    }
    std::printf("peak resident set above the child's start, KiB (%d rounds, min / median):\n", rounds);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto s = quillane::bench::summarise(kib[i]);
        std::printf("  %-48s %7zu bytes  %9.0f / %9.0f  %s\n", cases[i].name, cases[i].file.size(), s.min, s.median,
                    written[i] ? "written" : "refused");
    }
    quillane::bench::print_machine("end");
    return 0;
}
