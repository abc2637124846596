#include "sync/push.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sync/blob_api.hpp"
#include "sync/control.hpp"
#include "sync/crypto.hpp"

namespace quillane::sync {
namespace {

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Queues the message; false when the connection is already gone.
bool queue_message(const framework::TextSender& sender, std::string message) {
    if (sender.send(std::move(message))) return true;
    // Announcing an item that never left this device would tell the user it
    // was synced: drop it and say so here instead.
    log::sync().warn("sync: connection closed before the push was queued; item not sent");
    return false;
}

}  // namespace

std::string local_item_id() {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return "local-" + std::to_string(ms < 0 ? 0 : ms) + "-" + std::to_string(n);
}

void push_history(state::SharedState& state, state::ClipItem item) {
    state.with_state([&](state::AppState& s) {
        s.recent_history.push_front(std::move(item));
        while (s.recent_history.size() > state::RECENT_HISTORY_CAP) s.recent_history.pop_back();
    });
}

Status emit_item(const framework::App& app, const state::ClipItem& item) {
    std::string payload;
    state::clip_item_to_json(item, payload);
    return app.events->emit_json(event::item, std::move(payload));
}

void record_pushed(const framework::App& app, state::SharedState& state, const state::ClipItem& item) {
    push_history(state, item);
    (void)emit_item(app, item);
    (void)app.events->emit(event::pushed, nullptr);
}

std::string text_push_message(std::string_view text_content) {
    std::string out = R"({"payload":{"content_type":"text","text_content":)";
    json::append_string(out, text_content);
    out.append(R"(},"type":"clipboard.push"})");
    return out;
}

std::string image_push_message(std::string_view blob_key, std::uint64_t blob_size) {
    std::string out = R"({"payload":{"blob_key":)";
    json::append_string(out, blob_key);
    out.append(",\"blob_size\":");
    out.append(std::to_string(blob_size));
    out.append(R"(,"content_type":"image"},"type":"clipboard.push"})");
    return out;
}

void push_text(const framework::App& app, state::SharedState& state, const framework::TextSender& sender,
               const std::optional<state::Key32>& key, std::string_view text) {
    log::sync().info("sync: pushing text ({} chars)", code_points(text));
    std::string content;
    if (key) {
        auto encrypted = encrypt_text(*key, text);
        if (!encrypted) return;  // never send the plain text in its place
        content = *std::move(encrypted);
    } else {
        content = std::string(text);
    }
    if (!queue_message(sender, text_push_message(content))) return;
    record_pushed(app, state, state::ClipItem{local_item_id(), "text", std::string(text), {}, {}, {}});
}

boost::asio::awaitable<void> push_image(std::string png, framework::AppHandle app, state::StateHandle state,
                                        framework::TextSender sender, std::string server_url,
                                        std::string device_token) {
    const std::uint64_t size = png.size();
    auto blob_key = co_await backend::upload_blob(std::move(server_url), std::move(device_token), std::move(png));
    // An abort of the calling task (the watcher of a connection that ended)
    // cuts the upload off, and the HTTP client reports that as a failed
    // request: such an upload is abandoned without a log line, message or
    // record.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (!blob_key) {
        log::sync().warn("image upload failed: {}", text::escape_controls(blob_key.error()));
        co_return;
    }
    log::sync().info("sync: pushing image ({} bytes)", size);
    if (!queue_message(sender, image_push_message(*blob_key, size))) co_return;
    record_pushed(*app, *state, state::ClipItem{local_item_id(), "image", {}, *blob_key, {}, {}});
}

}  // namespace quillane::sync
