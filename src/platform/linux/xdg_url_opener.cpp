#include "platform/linux/xdg_url_opener.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"

extern char** environ;

namespace quillane::platform {
namespace {

// xdg-open often stays until the browser it started has handed the page to a
// running instance, or for as long as a newly started browser runs; nobody
// waits for it, but someone must collect its exit status.
void reap_in_background(pid_t pid, std::string program, OpenFailed on_failed) {
    try {
        std::thread([pid, program = std::move(program), on_failed = std::move(on_failed)] {
            int status = 0;
            pid_t ended;
            do {
                ended = ::waitpid(pid, &status, 0);
            } while (ended < 0 && errno == EINTR);
            if (ended == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                const std::string failure =
                    fmt::format("{} ended with status {}", program,
                                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                log::lib().warn("{}", failure);
                if (on_failed) on_failed(failure);
            }
        }).detach();
    } catch (const std::system_error& e) {
        // The child then stays a zombie until this process ends.
        log::lib().warn("cannot wait for {} (pid {}): {}", program, pid, e.what());
    }
}

// Spawn attributes: the child gets an empty signal mask (worker threads may
// block signals) and the default SIGPIPE action (an ignored signal stays
// ignored across exec, and network libraries like to ignore SIGPIPE).
class SpawnAttributes {
public:
    SpawnAttributes() {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        sigset_t mask;
        sigemptyset(&mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attr_, &mask);
        ::posix_spawnattr_setsigdefault(&attr_, &defaults);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

}  // namespace

XdgUrlOpener::XdgUrlOpener(std::string program) : program_(std::move(program)) {}

Status XdgUrlOpener::open(std::string_view url, OpenFailed on_failed) {
    if (url.empty() || url.front() == '-' || url.find('\0') != std::string_view::npos) {
        return fail("refused to hand this text to " + program_ + " as a URL");
    }
    std::string program = program_;
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};

    const SpawnAttributes attributes;
    pid_t pid = 0;
    // posix_spawnp reports a failed exec (missing program, no permission) as
    // its own result, so a failure here is a failure to hand the URL over.
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv, environ);
    if (rc != 0) return fail("failed to start " + program_ + ": " + text::os_error_text(rc));
    reap_in_background(pid, program_, std::move(on_failed));
    return {};
}

}  // namespace quillane::platform
