/*
 * Sends the current clipboard on demand. It first copies the sending end and the key out of the
 * shared state. With no sending end it emits not_connected and starts a fresh sync instead. A
 * non-empty clipboard text is pushed with the key. Otherwise a clipboard image is encoded to PNG
 * and awaited through push_image with the server URL and device token. spawn_manual_push runs all
 * this detached on the app's runtime.
 */
#include "sync/manual_push.hpp"

#include "base/log.hpp"
#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "sync/control.hpp"
#include "sync/push.hpp"

namespace quillane::sync {

boost::asio::awaitable<void> manual_push(framework::AppHandle app, state::StateHandle state) {
    struct Copies {
        std::optional<framework::TextSender> sender;
        std::optional<state::Key32> key;
    };
    // The copy of the sending end keeps the queue's sending side open until
    // this task ends, even if the session clears ws_sender meanwhile.
    Copies copies = state->with_state([](state::AppState& s) { return Copies{s.ws_sender, s.sync_key}; });
    if (!copies.sender) {
        log::sync().warn("manual sync: not connected — kicking a fresh reconnect");
        (void)app->events->emit(event::not_connected, nullptr);
        start_sync(app, state);
        co_return;
    }

    // Text wins over an image; a missing or empty text falls through to the image check.
    if (auto text = clipboard::get_clipboard_text(*app->clipboard); text && !text->empty()) {
        push_text(*app, *state, *copies.sender, copies.key, *text);
        co_return;
    }

    auto image = clipboard::get_clipboard_image(*app->clipboard);
    if (!image) co_return;
    auto png = clipboard::encode_png(*image);
    // The decoded pixels are dropped as soon as the PNG exists, so the two are not held together.
    image.reset();
    if (!png) co_return;

    struct Service {
        std::string server_url;
        std::optional<std::string> device_token;
    };
    auto service = state->with_state([](state::AppState& s) { return Service{s.server_url, s.device_token}; });
    if (!service.device_token) co_return;
    std::string png_bytes(png->begin(), png->end());
    png.reset();
    framework::TextSender sender = *std::move(copies.sender);
    co_await push_image(std::move(png_bytes), std::move(app), std::move(state), std::move(sender),
                        std::move(service.server_url), std::move(*service.device_token));
}

void spawn_manual_push(framework::AppHandle app, state::StateHandle state) {
    auto& runtime = *app->runtime;
    runtime.spawn("manual_push_task", manual_push(std::move(app), std::move(state)));
}

}  // namespace quillane::sync
