// Copy on client A -> text on client B's clipboard, through the reference
// service on 127.0.0.1, with the real 800 ms clipboard poll.
//
// For each copy it reports the whole latency (mostly the poll's wait, which
// is uniform over the interval) and the part that is not the poll's wait:
// from the start of the watcher turn on A that finds the copy (its first call
// on the clipboard, after the turn's sleep) to B having written its clipboard
// (B's "sync://item", emitted right after the write). The copies fall at
// random phases of A's poll,
// from a fresh seed each run (printed; pass it back to repeat a run).
// Run the optimised build: build/release/bench/sync_latency_bench [copies [seed]]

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

#include "base/json.hpp"
#include "bench_util.hpp"
#include "core/app_state.hpp"
#include "core/clipboard.hpp"
#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/runtime.hpp"
#include "reference_service.hpp"
#include "sync/control.hpp"
#include "sync/session.hpp"

namespace {

using namespace quillane;
using bench::clock_type;

// The in-memory clipboard, noting when each watcher turn starts: a turn's
// first call on the clipboard is change_count(), right after its sleep (and
// the queueing of the ping every 37th turn).
class TurnClock final : public platform::ClipboardBackend {
public:
    explicit TurnClock(std::shared_ptr<fakes::FakeClipboard> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<platform::ClipboardSession> try_open() override { return inner_->try_open(); }
    std::optional<std::uint64_t> change_count() override {
        const auto now = clock_type::now();
        {
            std::lock_guard lock(mutex_);
            last_turn_ = now;
        }
        return inner_->change_count();
    }
    clock_type::time_point last_turn() const {
        std::lock_guard lock(mutex_);
        return last_turn_;
    }

private:
    std::shared_ptr<fakes::FakeClipboard> inner_;
    mutable std::mutex mutex_;
    clock_type::time_point last_turn_;
};

// When a "sync://item" with a text was emitted, and when the watcher turn
// that emitted it started (the event is emitted within the turn).
struct Emitted {
    clock_type::time_point at, turn_start;
};

// Remembers the last "sync://item" with a text.
class TimedItems final : public framework::EventSink {
public:
    explicit TimedItems(std::shared_ptr<TurnClock> turns) : turns_(std::move(turns)) {}
    Status emit_json(std::string_view name, std::string payload) override {
        if (name != sync::event::item) return {};
        const Emitted emitted{clock_type::now(), turns_->last_turn()};
        auto value = json::Value::parse(payload, nullptr, false);
        if (value.is_discarded() || !value["text_content"].is_string()) return {};
        std::lock_guard lock(mutex_);
        last_text_ = value["text_content"].get<std::string>();
        last_ = emitted;
        changed_.notify_all();
        return {};
    }
    std::optional<Emitted> wait_for(const std::string& text, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return last_text_ == text; })) return std::nullopt;
        return last_;
    }

private:
    std::shared_ptr<TurnClock> turns_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string last_text_;
    Emitted last_;
};

struct Client {
    std::shared_ptr<framework::Runtime> runtime = std::make_shared<framework::Runtime>(2);
    std::shared_ptr<fakes::FakeClipboard> clipboard = std::make_shared<fakes::FakeClipboard>();
    std::shared_ptr<TurnClock> turns = std::make_shared<TurnClock>(clipboard);
    std::shared_ptr<TimedItems> items = std::make_shared<TimedItems>(turns);
    framework::AppHandle app =
        std::make_shared<framework::App>(framework::App{runtime.get(), items, turns, {}, {}, {}});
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
    bool connected() const {
        return state->with_state([](state::AppState& s) { return s.connected; });
    }
};

using bench::ms_between;

void report(const char* label, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    const std::size_t p99 = std::min(samples.size() - 1, (samples.size() * 99 + 99) / 100 - 1);
    std::printf("%-40s min %8.3f   median %8.3f   mean %8.3f   p99 %8.3f   max %8.3f ms\n", label, samples.front(),
                samples[samples.size() / 2], sum / samples.size(), samples[p99], samples.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
    bench::print_machine("start");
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

    std::printf("%d copies, watcher interval %lld ms, seed %u\n", copies,
                static_cast<long long>(sync::WATCH_INTERVAL.count()), seed);
    std::vector<double> whole, beyond_poll;
    std::mt19937 random(seed);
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
        whole.push_back(ms_between(copied, arrived->at));
        beyond_poll.push_back(ms_between(queued->turn_start, arrived->at));
        // The next copy falls at a random phase of the sender's poll (an
        // arrival comes right after one of its turns).
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 800));
    }
    report("copy on A -> B's clipboard written", whole);
    report("A's watcher turn start -> B written", beyond_poll);
    bench::print_machine("end");
    return 0;
}
