#pragma once
// Pushing clipboard items to the service, and the recent history.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "core/clip_item.hpp"
#include "framework/app.hpp"
#include "framework/text_queue.hpp"

namespace quillane::sync {

// "local-<unix ms>-<process-wide counter from 0>".
std::string local_item_id();

// Front of the recent history, trimmed to RECENT_HISTORY_CAP.
void push_history(state::SharedState& state, state::ClipItem item);

// "sync://item" with the item's JSON form; the caller ignores the outcome.
Status emit_item(const framework::App& app, const state::ClipItem& item);

// push_history, emit_item, then "sync://pushed".
void record_pushed(const framework::App& app, state::SharedState& state, const state::ClipItem& item);

// The "clipboard.push" texts exactly as they go on the wire.
std::string text_push_message(std::string_view text_content);
std::string image_push_message(std::string_view blob_key, std::uint64_t blob_size);

// Queues a text (encrypted under key when one is given) and records it. Never waits.
void push_text(const framework::App& app, state::SharedState& state, const framework::TextSender& sender,
               const std::optional<state::Key32>& key, std::string_view text);

// Uploads the PNG, then queues the image push and records it. Awaited by the
// caller for up to the upload's long time limit.
boost::asio::awaitable<void> push_image(std::string png, framework::AppHandle app, state::StateHandle state,
                                        framework::TextSender sender, std::string server_url, std::string device_token);

}  // namespace quillane::sync
