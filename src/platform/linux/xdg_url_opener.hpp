#pragma once
// The Linux URL opener: starts the desktop's opener program (xdg-open, found
// on PATH) with the URL as its one argument.

#include <string>

#include "platform/url_opener.hpp"

namespace quillane::platform {

class XdgUrlOpener final : public UrlOpener {
public:
    // program: a name looked up on PATH, or a path.
    explicit XdgUrlOpener(std::string program = "xdg-open");

    // Starts the program with posix_spawnp (no shell) and returns without
    // waiting for it; a detached thread reaps it, so no zombie stays behind,
    // and calls on_failed with "xdg-open ended with status N" when it ends
    // with another status than 0. Fails when the program cannot be started:
    // "failed to start xdg-open: " and the OS error text.
    Status open(std::string_view url, OpenFailed on_failed = {}) override;

private:
    std::string program_;
};

}  // namespace quillane::platform
