/*
 * Gives each command test an App built from recording doubles and a two-thread runtime, a shared
 * state whose config path points into a temporary folder, and a process-wide in-memory credential
 * store. Calls go through start, which numbers them and hands invoke_handler a RecordingReply that
 * appends to one shared ReplyLog. call and call_task then look up the reply carrying that number.
 * SetUp must run before any call, since it installs the store and writes config_path and
 * server_url into the state.
 */
#pragma once
// What the command tests share: an App of test doubles, a shared state whose
// config.json lives in a fresh folder, an in-memory credential store, and
// calls through invoke_handler with a recording reply handle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "commands/dispatcher.hpp"
#include "core/app_state.hpp"
#include "core/credentials.hpp"
#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "memory_credential_store.hpp"
#include "platform/credential_store.hpp"
#include "recording_events.hpp"
#include "recording_services.hpp"
#include "temp_dir.hpp"

namespace quillane::testing {

// One reply as the log sees it: whether it resolved or rejected, its text, and the thread that
// sent it, so tests can tell main-thread answers from worker answers.
struct Replied {
    int call = 0;  // which call of the log
    bool ok = false;
    std::string text;  // the JSON value, or the error text
    std::thread::id thread;
};

// Every reply of the calls made through one fixture, in arrival order.
class ReplyLog {
public:
    // The lock is released before notify_all, so woken waiters can take the mutex at once; every
    // add wakes every waiter, and each one rechecks its own count.
    void add(Replied r) {
        {
            std::lock_guard lock(mutex_);
            replies_.push_back(std::move(r));
        }
        changed_.notify_all();
    }
    // Returns a copy made under the lock, so callers can scan it while workers keep adding.
    std::vector<Replied> replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    // Waits until at least n replies of any call exist or the timeout runs out; the predicate form
    // absorbs spurious wakeups, and the result is false only when the count is still short at the
    // timeout.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return replies_.size() >= n; });
    }

private:
    // Mutable so the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Replied> replies_;
};

// Reply handle for one call: resolve and reject both stamp the call number and the calling thread
// and push them to the shared log; it keeps no answered flag, so a second answer would show up as
// a second entry.
class RecordingReply final : public commands::ReplyHandle {
public:
    RecordingReply(std::shared_ptr<ReplyLog> log, int call) : log_(std::move(log)), call_(call) {}
    void resolve(std::string json_value) override {
        log_->add({call_, true, std::move(json_value), std::this_thread::get_id()});
    }
    void reject(std::string error_text) override {
        log_->add({call_, false, std::move(error_text), std::this_thread::get_id()});
    }

private:
    std::shared_ptr<ReplyLog> log_;
    int call_;
};

// Task gates (commands::testing::set_task_gate): let a task through at once,
// or hold it until released (or 20 s have passed).
inline boost::asio::awaitable<void> no_wait() { co_return; }

// Checks the flag once per millisecond, awaiting framework::sleep_for between checks; after 20
// seconds it returns even if never released, so a test that forgets to release cannot hang
// forever.
inline boost::asio::awaitable<void> hold_until(const std::atomic<bool>* released) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released->load() && std::chrono::steady_clock::now() < deadline) {
        co_await framework::sleep_for(std::chrono::milliseconds(1));
    }
}

class CommandTest : public ::testing::Test {
protected:
    // The credentials cache is reset before the store is installed, so no value from an earlier
    // test survives into this one.
    void SetUp() override {
        storage::testing::reset_credentials_cache();
        platform::set_credential_store(store);
        state->with_state([&](state::AppState& s) {
            s.config_path = config_path();
            s.server_url = "https://sync.example";
        });
    }
    void TearDown() override {
        // Clears the task gate first, then shuts the runtime down, and only after that resets the
        // cache and removes the store, so the process-wide store and cache start empty for the
        // next test.
        commands::testing::set_task_gate({});
        app->runtime->shutdown();
        storage::testing::reset_credentials_cache();
        platform::set_credential_store(nullptr);
    }

    std::filesystem::path config_path() const { return dir.path() / "config.json"; }

    // Starts one call; returns whether invoke_handler handled it and its call number.
    int start(const std::string& name, json::Value args = json::Value::object(), bool* handled = nullptr) {
        // Call numbers count up from 0 for each fixture; the reply handle gets its number before
        // invoke_handler runs, so a reply that arrives synchronously is already tagged. handled is
        // written only when a pointer is given.
        const int number = next_call_++;
        commands::CommandCall call{name, std::move(args), std::make_unique<RecordingReply>(log, number)};
        const bool h = commands::invoke_handler(app, state, call);
        if (handled) *handled = h;
        return number;
    }

    // A main-thread call: it must be handled and answered before invoke_handler returns.
    Replied call(const std::string& name, json::Value args = json::Value::object()) {
        // Counts the log before starting, then expects exactly one new entry with this number,
        // sent from the test thread; for example, with 3 replies already logged, a synchronous
        // answer leaves 4, the last tagged by this call. On failure it returns a default Replied
        // with call 0, ok false and empty text.
        const std::size_t before = log->replies().size();
        bool handled = false;
        const int number = start(name, std::move(args), &handled);
        EXPECT_TRUE(handled) << name;
        const auto replies = log->replies();
        if (replies.size() != before + 1 || replies.back().call != number) {
            ADD_FAILURE() << name << " was not answered inside invoke_handler";
            return {};
        }
        EXPECT_EQ(replies.back().thread, std::this_thread::get_id()) << name;
        return replies.back();
    }

    // A task call: handled at once, answered once from a worker thread.
    Replied call_task(const std::string& name, json::Value args = json::Value::object()) {
        // Rescans the whole log after each wakeup, since replies of other calls can arrive in
        // between; waiting for one more than the count just scanned means any new reply wakes it.
        // The time left to the 20-second deadline is recomputed each pass, so the total wait never
        // exceeds it.
        bool handled = false;
        const int number = start(name, std::move(args), &handled);
        EXPECT_TRUE(handled) << name;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            const auto replies = log->replies();
            for (const auto& r : replies) {
                if (r.call != number) continue;
                // The answer must come from a thread other than the test thread.
                EXPECT_NE(r.thread, std::this_thread::get_id()) << name;
                return r;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ADD_FAILURE() << name << " was not answered";
                return {};
            }
            log->wait_for_count(replies.size() + 1,
                                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        }
    }

    // Both compare exact text, so the JSON must match byte for byte, including spacing and key
    // order.
    static void expect_ok(const Replied& r, const std::string& json_text) {
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, json_text);
    }
    static void expect_error(const Replied& r, const std::string& text) {
        EXPECT_FALSE(r.ok) << r.text;
        EXPECT_EQ(r.text, text);
    }

    TempDir dir;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(2);
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    std::shared_ptr<RecordingShortcuts> shortcuts = std::make_shared<RecordingShortcuts>();
    std::shared_ptr<RecordingAutostart> autostart = std::make_shared<RecordingAutostart>();
    std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
    // The App is given runtime.get(), a raw pointer; runtime is declared before app, so app is
    // destroyed first and never outlives it.
    framework::AppHandle app = std::make_shared<framework::App>(
        framework::App{runtime.get(), events, clipboard, shortcuts, autostart, opener});
    state::StateHandle state = state::make_state();
    std::shared_ptr<ReplyLog> log = std::make_shared<ReplyLog>();

private:
    int next_call_ = 0;
};

}  // namespace quillane::testing
