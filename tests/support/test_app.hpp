#pragma once
// An application handle made of test doubles: a small runtime, a recording
// event sink and an in-memory clipboard, plus helpers to run a coroutine on
// the runtime and wait for it with a deadline.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "recording_events.hpp"

namespace quillane::testing {

struct TestApp {
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(2);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    framework::AppHandle app =
        std::make_shared<framework::App>(framework::App{runtime.get(), events, clipboard, {}, {}, {}});

    // Runs the awaitable on the runtime and waits for it; throws when it has
    // not finished within the deadline.
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        if constexpr (std::is_void_v<T>) {
            wait(runtime->spawn_future(std::move(task)), deadline).get();
        } else {
            // use_future needs a default-constructible result; Result<T> is not.
            auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
                co_return std::optional<T>(co_await std::move(inner));
            };
            return *wait(runtime->spawn_future(boxed(std::move(task))), deadline).get();
        }
    }

private:
    template <class F>
    static F wait(F future, std::chrono::milliseconds deadline) {
        if (future.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("task timed out");
        return future;
    }
};

}  // namespace quillane::testing
