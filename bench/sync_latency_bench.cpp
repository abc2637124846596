// Copy on client A -> text on client B's clipboard, through the reference
// service on 127.0.0.1, with the real 800 ms clipboard poll.
//
// For each copy it reports the whole latency (mostly the poll's wait, which
// is uniform over the interval) and the part that is not the poll's wait:
// from A's watcher queueing the push (A's "sync://item", emitted right after
// the message went on the outgoing queue) to B having written its clipboard
// (B's "sync://item", emitted right after the write).
// Run the optimised build: build/release/bench/sync_latency_bench [copies]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/clipboard.hpp"
#include "base/json.hpp"
#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/runtime.hpp"
#include "reference_service.hpp"
#include "sync/control.hpp"
#include "sync/session.hpp"

namespace {

using namespace quillane;
using clock_type = std::chrono::steady_clock;

// Remembers when each "sync://item" with a text was emitted.
class TimedItems final : public framework::EventSink {
public:
    Status emit_json(std::string_view name, std::string payload) override {
        if (name != sync::event::item) return {};
        const auto now = clock_type::now();
        auto value = json::Value::parse(payload, nullptr, false);
        if (value.is_discarded() || !value["text_content"].is_string()) return {};
        std::lock_guard lock(mutex_);
        last_text_ = value["text_content"].get<std::string>();
        last_at_ = now;
        changed_.notify_all();
        return {};
    }
    std::optional<clock_type::time_point> wait_for(const std::string& text, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return last_text_ == text; })) return std::nullopt;
        return last_at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string last_text_;
    clock_type::time_point last_at_;
};

struct Client {
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(2);
    std::shared_ptr<TimedItems> items = std::make_shared<TimedItems>();
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    framework::AppHandle app = std::make_shared<framework::App>(framework::App{runtime.get(), items, clipboard, {}, {}, {}});
    state::StateHandle state = state::make_state();

    Client(const std::string& url, const std::string& token) {
        state->with_state([&](state::AppState& s) {
            s.server_url = url;
            s.device_token = token;
        });
    }
    ~Client() {
        state->with_state([](state::AppState& s) { ++s.session_generation; });
        runtime->shutdown();
    }
    bool connected() const { return state->with_state([](state::AppState& s) { return s.connected; }); }
};

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* label, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    const std::size_t p99 = std::min(samples.size() - 1, (samples.size() * 99 + 99) / 100 - 1);
    std::printf("%-34s mean %8.3f ms   p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", label, sum / samples.size(),
                samples[samples.size() / 2], samples[p99], samples.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    testing::ReferenceService service;
    const auto account = *service.create_account("bench@example.com", "correct horse battery");
    Client a(service.base_url(), *service.create_device_token(account));
    Client b(service.base_url(), *service.create_device_token(account));
    sync::start_sync(a.app, a.state);
    sync::start_sync(b.app, b.state);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!(a.connected() && b.connected() && service.ws_client_count() == 2)) {
        if (clock_type::now() > deadline) {
            std::fprintf(stderr, "clients did not connect\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watchers' baselines

    std::printf("%d copies, watcher interval %lld ms\n", copies,
                static_cast<long long>(sync::WATCH_INTERVAL.count()));
    std::vector<double> whole, beyond_poll;
    std::mt19937 random(1);
    for (int i = 0; i < copies; ++i) {
        const std::string text = "copy " + std::to_string(i);
        const auto copied = clock_type::now();
        (void)clipboard::set_clipboard_text(*a.clipboard, text);
        const auto queued = a.items->wait_for(text, std::chrono::seconds(10));
        const auto arrived = b.items->wait_for(text, std::chrono::seconds(10));
        if (!queued || !arrived) {
            std::fprintf(stderr, "copy %d did not arrive\n", i);
            return 1;
        }
        whole.push_back(ms(*arrived - copied));
        beyond_poll.push_back(ms(*arrived - *queued));
        // The next copy falls at a random phase of the sender's poll (an
        // arrival comes right after one of its turns).
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 800));
    }
    report("copy to remote clipboard", whole);
    report("beyond the poll (push to write)", beyond_poll);
    return 0;
}
