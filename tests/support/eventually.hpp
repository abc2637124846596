#pragma once
// Polls a condition until it holds or the deadline passes.

#include <chrono>
#include <functional>
#include <thread>

namespace quillane::testing {

// Polls until the predicate holds; false at the deadline.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quillane::testing
