#include "sync/watcher.hpp"

#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "base/log.hpp"
#include "framework/runtime.hpp"
#include "sync/control.hpp"
#include "sync/protocol.hpp"
#include "sync/push.hpp"

namespace quillane::sync {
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
    if (!text || text->empty() || memory.last_text == text) return;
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

boost::asio::awaitable<void> watch_clipboard(framework::AppHandle app, state::StateHandle state,
                                             std::uint64_t generation, framework::TextSender sender,
                                             WatcherSettings settings, std::optional<WatcherMemory> baseline) {
    WatcherMemory memory = baseline ? *std::move(baseline) : watcher_baseline(*app->clipboard);
    while (current_generation(*state) == generation) {
        co_await framework::sleep_for(settings.interval);
        co_await watcher_turn(app, state, sender, memory, settings);
    }
}

}  // namespace quillane::sync
