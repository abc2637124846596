#pragma once
// A child process for desktop tests: started with posix_spawn (no shell),
// its standard output read line by line with a deadline, its stdin closed
// on request, its end waited for with a deadline. `between` runs while
// waiting (tests pump the Qt event loop there, for children that talk to us
// over X11).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillane::testing {

class ChildProcess {
public:
    using Pump = std::function<void()>;

    // cwd empty: ours. stdin_data is written and then stdin is closed unless
    // keep_stdin_open.
    ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = {}, const std::string& stdin_data = {},
                 bool keep_stdin_open = false) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
        if (!stdin_data.empty()) {
            ssize_t n = ::write(stdin_, stdin_data.data(), stdin_data.size());
            (void)n;
        }
        if (!keep_stdin_open) close_stdin();
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        if (stdout_ >= 0) ::close(stdout_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next line of output (without its newline), or nothing at the deadline or the end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                         const Pump& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            read_some(between);
        }
    }

    // All output until the child ends (or the deadline).
    std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10), const Pump& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(between);
        return std::exchange(buffer_, {});
    }

    // The exit code (128 + signal for a signal), or nothing at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10), const Pump& between = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exit_code_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            if (between) between();
            else {
                pollfd p{stdout_, 0, 0};
                ::poll(&p, 1, 10);  // a short wait between checks
            }
        }
        return exit_code_;
    }

    void kill(int signal) {
        if (pid_ > 0 && !exit_code_) ::kill(pid_, signal);
    }

private:
    // Waits a little for output, takes what there is, then runs `between`.
    void read_some(const Pump& between) {
        pollfd p{stdout_, POLLIN, 0};
        ::poll(&p, 1, between ? 10 : 100);
        char chunk[65536];
        const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0) eof_ = true;
        if (between) between();
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool eof_ = false;
    std::string buffer_;
    std::optional<int> exit_code_;
};

}  // namespace quillane::testing
