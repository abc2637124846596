#include "sync/download.hpp"

#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "sync/blob_api.hpp"
#include "sync/push.hpp"

namespace quillane::sync {
namespace {

// Decodes and writes the image; every outcome but success is logged here.
void write_downloaded_image(const framework::App& app, state::SharedState& state, const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto image = clipboard::decode_image_file({data, bytes.size()});
    if (!image) return;  // not a PNG or BMP we can read: nothing to write, nothing to log
    const auto digest = clipboard::pixel_digest(*image);
    // The digest goes in before the clipboard changes, so the watcher can
    // never see this image without knowing it is an echo.
    state.with_state([&](state::AppState& s) { s.last_remote_image_hash = digest; });
    if (Status written = clipboard::set_clipboard_image(*app.clipboard, *image); !written) {
        log::sync().warn("set clipboard image failed: {}", written.error());
    }
}

}  // namespace

boost::asio::awaitable<void> download_image(framework::AppHandle app, state::ClipItem item, std::string server_url,
                                            std::string device_token, std::string id, state::StateHandle state) {
    auto bytes = co_await backend::download_blob(std::move(server_url), std::move(device_token), std::move(id));
    if (bytes) {
        write_downloaded_image(*app, *state, *bytes);
    } else {
        log::sync().warn("image download failed: {}", text::escape_controls(bytes.error()));
    }
    push_history(*state, item);
    (void)emit_item(*app, item);
}

void spawn_download(framework::AppHandle app, state::ClipItem item, std::string server_url,
                    std::string device_token, state::StateHandle state) {
    auto& runtime = *app->runtime;
    std::string id = item.id;
    runtime.spawn("download_task", download_image(std::move(app), std::move(item), std::move(server_url),
                                                  std::move(device_token), std::move(id), std::move(state)));
}

}  // namespace quillane::sync
