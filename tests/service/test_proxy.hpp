#pragma once
// A forward HTTP proxy on 127.0.0.1 for tests of proxy support: absolute-form
// requests ("GET http://127.0.0.1:N/path HTTP/1.1") are forwarded, CONNECT
// opens a byte tunnel. Only loopback targets (127.0.0.1, localhost) are
// served; any other host gets 403 and is never contacted.
//
// It serves on a thread of its own; every member may be called from any
// other thread. The destructor stops it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillane::testing {

class TestProxy {
public:
    TestProxy();  // listens on a free port; throws std::runtime_error when it cannot
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:N"

    // Request lines in arrival order, e.g. "CONNECT 127.0.0.1:443 HTTP/1.1".
    std::vector<std::string> request_lines() const;
    void clear();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillane::testing
