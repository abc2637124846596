#include "sync/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "framework/runtime.hpp"
#include "sync/control.hpp"
#include "sync/protocol.hpp"
#include "sync/push.hpp"

namespace quillane::sync {
namespace asio = boost::asio;
namespace {

bool manual_mode(state::SharedState& state) {
    return state.with_state([](state::AppState& s) { return s.manual_sync; });
}

void text_step(const framework::App& app, state::SharedState& state, const framework::TextSender& sender,
               WatcherMemory& memory, std::optional<std::uint64_t> count) {
    if (count && memory.text_change_count == count) return;  // still what the last read found
    auto reading = clipboard::read_clipboard_text(*app.clipboard);
    if (reading.failed) {
        memory.text_change_count.reset();  // tried again next turn
        return;
    }
    memory.text_change_count = count;
    auto& text = reading.value;
    if (!text || text->empty()) return;
    if (memory.last_text == text) {
        // A received text that the clipboard already held is no copy to
        // suppress: its marker is used up here, or it would swallow the
        // user's next copy of that text.
        state.with_state([&](state::AppState& s) {
            if (s.last_remote_text == *text) s.last_remote_text.reset();
        });
        return;
    }
    memory.last_text = *text;

    struct Seen {
        bool echo = false;
        std::optional<state::Key32> key;
    };
    const Seen seen = state.with_state([&](state::AppState& s) {
        if (s.last_remote_text == *text) {
            s.last_remote_text.reset();
            return Seen{true, std::nullopt};
        }
        return Seen{false, s.sync_key};
    });
    if (seen.echo) return;

    if (manual_mode(state)) {
        log::sync().info("sync: manual mode — text staged, awaiting hotkey");
        (void)app.events->emit(event::pending, nullptr);
        return;
    }
    push_text(app, state, sender, seen.key, *text);
}

}  // namespace

WatcherMemory watcher_baseline(platform::ClipboardBackend& clipboard) {
    WatcherMemory memory;
    // Read before the content: a change in between shows as a change later.
    const auto count = clipboard.change_count();
    auto text = clipboard::read_clipboard_text(clipboard);
    memory.last_text = std::move(text.value);
    if (!text.failed) memory.text_change_count = count;
    auto image = clipboard::read_clipboard_image(clipboard);
    if (image.value) memory.last_image_hash = clipboard::pixel_digest(*image.value);
    if (!image.failed) memory.image_change_count = count;
    return memory;
}

boost::asio::awaitable<void> watcher_turn(const framework::AppHandle& app, const state::StateHandle& state,
                                          const framework::TextSender& sender, WatcherMemory& memory,
                                          const WatcherSettings& settings) {
    ++memory.turns;
    if (settings.ping_every != 0 && memory.turns % settings.ping_every == 0) {
        (void)sender.send(ping_message());  // a closed queue loses it
    }

    const auto count = app->clipboard->change_count();
    text_step(*app, *state, sender, memory, count);

    if (count && memory.image_change_count == count) co_return;  // still what the last read found
    auto reading = clipboard::read_clipboard_image(*app->clipboard);
    if (reading.failed) {
        memory.image_change_count.reset();  // tried again next turn
        co_return;
    }
    memory.image_change_count = count;
    auto& image = reading.value;
    if (!image) co_return;
    const state::Key32 hash = clipboard::pixel_digest(*image);
    if (memory.last_image_hash == hash) co_return;
    memory.last_image_hash = hash;

    const bool echo = state->with_state([&](state::AppState& s) {
        if (s.last_remote_image_hash != hash) return false;
        s.last_remote_image_hash.reset();
        return true;
    });
    if (echo) co_return;

    if (manual_mode(*state)) {
        log::sync().info("sync: manual mode — image staged, awaiting hotkey");
        (void)app->events->emit(event::pending, nullptr);
        co_return;
    }

    auto png = clipboard::encode_png(*image);
    image.reset();  // the pixels are not needed during the upload
    if (!png) co_return;

    struct Copies {
        std::string server_url;
        std::optional<std::string> device_token;
    };
    auto copies = state->with_state([](state::AppState& s) { return Copies{s.server_url, s.device_token}; });
    if (!copies.device_token) co_return;
    std::string png_bytes(png->begin(), png->end());
    png.reset();
    framework::AppHandle app_copy = app;
    state::StateHandle state_copy = state;
    framework::TextSender sender_copy = sender;
    co_await push_image(std::move(png_bytes), std::move(app_copy), std::move(state_copy), std::move(sender_copy),
                        std::move(copies.server_url), std::move(*copies.device_token));
}

namespace {

using clock = std::chrono::steady_clock;

// Wakes a watcher that sleeps through a standing clipboard. The backend's
// listener holds it weakly and may call from any thread; the timer is touched
// only on the watcher's strand.
struct ChangeWake {
    explicit ChangeWake(asio::any_io_executor strand) : executor(std::move(strand)), timer(executor) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    std::atomic<bool> changed{false};
};

// The turns until the next one that sends the ping (counting with the
// counter's wrap), or a week of turns when there is no ping.
std::uint32_t turns_to_ping(std::uint32_t turns, std::uint32_t ping_every) {
    if (ping_every == 0) return 1u << 20;
    for (std::uint32_t ahead = 1;; ++ahead)
        if (static_cast<std::uint32_t>(turns + ahead) % ping_every == 0) return ahead;
}

// After a turn whose two steps both found the clipboard as they had last
// read it, the turns that follow would only count themselves until the count
// moves or the ping is due: they are slept through, and the count of turns
// kept as if they had run. Returns the sleep before the next turn, which then
// starts where it would have started had the watcher woken every interval.
asio::awaitable<clock::duration> sleep_through_standing_clipboard(const framework::App& app, ChangeWake& wake,
                                                                  WatcherMemory& memory,
                                                                  const WatcherSettings& settings) {
    const clock::duration interval = settings.interval;
    const std::uint32_t ahead = turns_to_ping(memory.turns, settings.ping_every);
    if (ahead <= 1 || interval <= clock::duration::zero()) co_return interval;
    wake.changed.store(false);
    const auto count = app.clipboard->change_count();
    if (!count || memory.text_change_count != count || memory.image_change_count != count) co_return interval;

    // The turns skipped end with the one before the ping's.
    const clock::time_point last_turn = clock::now();
    wake.timer.expires_at(last_turn + interval * (ahead - 1));
    for (;;) {
        const auto [error] = co_await wake.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);  // the task is aborted
        if (wake.changed.load()) break;
        if (!error) {
            memory.turns += ahead - 1;
            co_return interval;
        }
        // A wake-up for a change that the last turn had already read: on to the same deadline.
    }
    // Woken by a change: the next turn is the first one due at or after it.
    const clock::duration since = clock::now() - last_turn;
    const std::int64_t next =
        std::clamp<std::int64_t>((since + interval - clock::duration(1)) / interval, 1, std::int64_t{ahead});
    memory.turns += static_cast<std::uint32_t>(next - 1);
    co_return std::max(clock::duration::zero(), last_turn + interval * next - clock::now());
}

}  // namespace

boost::asio::awaitable<void> watch_clipboard(framework::AppHandle app, state::StateHandle state,
                                             std::uint64_t generation, framework::TextSender sender,
                                             WatcherSettings settings, std::optional<WatcherMemory> baseline) {
    WatcherMemory memory = baseline ? *std::move(baseline) : watcher_baseline(*app->clipboard);
    // Where the backend tells its changes, a standing clipboard costs the
    // watcher no wake-up between pings.
    auto wake = std::make_shared<ChangeWake>(co_await asio::this_coro::executor);
    const std::shared_ptr<void> subscription =
        app->clipboard->subscribe_changes([weak = std::weak_ptr<ChangeWake>(wake)] {
            const auto alive = weak.lock();
            if (!alive) return;
            alive->changed.store(true);
            asio::post(alive->executor, [weak] {
                if (const auto on_strand = weak.lock()) on_strand->timer.cancel();
            });
        });
    clock::duration before_next = settings.interval;
    while (current_generation(*state) == generation) {
        co_await framework::sleep_for(before_next);
        co_await watcher_turn(app, state, sender, memory, settings);
        before_next = subscription ? co_await sleep_through_standing_clipboard(*app, *wake, memory, settings)
                                   : clock::duration(settings.interval);
    }
}

}  // namespace quillane::sync
