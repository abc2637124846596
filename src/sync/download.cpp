#include "sync/download.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/clipboard.hpp"
#include "core/image_codec.hpp"
#include "sync/blob_api.hpp"
#include "sync/push.hpp"

#include <mutex>

namespace quillane::sync {
namespace {

// Decoding an image and encoding it for the clipboard takes several times its
// pixels in memory: received images take turns, so that a burst of large
// items costs what one of them costs. A waiting download sleeps on its own
// executor and holds no worker thread.
class DecodeTurns {
public:
    bool try_take() {
        const std::lock_guard lock(mutex_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    void give_back() {
        const std::lock_guard lock(mutex_);
        busy_ = false;
    }
    void count_waiting(int change) {
        const std::lock_guard lock(mutex_);
        waiting_ += change;
    }
    int waiting() {
        const std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    bool busy_ = false;
    int waiting_ = 0;
};

DecodeTurns& decode_turns() {
    static DecodeTurns turns;
    return turns;
}

constexpr auto decode_turn_poll = std::chrono::milliseconds{20};

// Waits until this task holds the turn.
boost::asio::awaitable<void> take_decode_turn() {
    DecodeTurns& turns = decode_turns();
    if (turns.try_take()) co_return;
    turns.count_waiting(1);
    struct Uncount {
        ~Uncount() { decode_turns().count_waiting(-1); }
    } uncount;
    do {
        co_await framework::sleep_for(decode_turn_poll);
    } while (!turns.try_take());
}

// Gives the turn back when it goes, whatever ends the write.
struct DecodeTurnHeld {
    DecodeTurnHeld() = default;
    DecodeTurnHeld(const DecodeTurnHeld&) = delete;
    DecodeTurnHeld& operator=(const DecodeTurnHeld&) = delete;
    ~DecodeTurnHeld() { decode_turns().give_back(); }
};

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
        co_await take_decode_turn();
        const DecodeTurnHeld turn;
        write_downloaded_image(*app, *state, *bytes);
    } else {
        log::sync().warn("image download failed: {}", text::escape_controls(bytes.error()));
    }
    push_history(*state, item);
    (void)emit_item(*app, item);
}

int testing::image_decodes_waiting() { return decode_turns().waiting(); }

void spawn_download(framework::AppHandle app, state::ClipItem item, std::string server_url, std::string device_token,
                    state::StateHandle state) {
    auto& runtime = *app->runtime;
    std::string id = item.id;
    runtime.spawn("download_task", download_image(std::move(app), std::move(item), std::move(server_url),
                                                  std::move(device_token), std::move(id), std::move(state)));
}

}  // namespace quillane::sync
