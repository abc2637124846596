#pragma once
// The clipboard watcher of a live connection: polls the clipboard, pushes new
// texts and images (or, in manual mode, only announces them), suppresses the
// echo of what the session has just written, and queues the keep-alive ping.
//
// Runs as its own task (watcher_task), spawned by the session when a
// connection comes up and aborted when it ends; it also ends by itself at the
// first turn that finds its generation superseded. The clipboard is read on
// the task's worker thread, never with the AppState lock held; the lock is
// taken afresh for each short copy or comparison.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "framework/app.hpp"
#include "framework/text_queue.hpp"

namespace quillane::sync {

using namespace std::chrono_literals;

// A fresh sleep at the start of every turn, after the previous turn's work.
inline constexpr std::chrono::milliseconds WATCH_INTERVAL = 800ms;
// A "ping" on every turn whose number (from 1) is a multiple of this: ~30 s.
inline constexpr std::uint32_t PING_EVERY_TICKS = 37;

struct WatcherSettings {
    std::chrono::milliseconds interval = WATCH_INTERVAL;
    std::uint32_t ping_every = PING_EVERY_TICKS;
};

// What one watcher remembers between turns; nothing of it is shared.
struct WatcherMemory {
    std::optional<std::string> last_text;
    std::optional<state::Key32> last_image_hash;  // SHA-256 of the RGBA bytes
    std::uint32_t turns = 0;                      // wraps at 2^32
    // The backend's change counts read before the last read of each kind
    // that did not fail, whatever it found: a text, an image, or none of that
    // kind. While a count stays the same the clipboard still holds what that
    // read found, so a turn skips the read (on X11 a main-thread hop and
    // round trips to the X server and the owner for each format) and, for an
    // image, decoding and hashing it: the full work would find the same and
    // end that step. A standing clipboard thus costs a turn no clipboard
    // access at all. A failed read leaves its count empty, so the next turn
    // reads again.
    std::optional<std::uint64_t> text_change_count;
    std::optional<std::uint64_t> image_change_count;
};

// The baseline: what the clipboard holds now, which is never pushed.
WatcherMemory watcher_baseline(platform::ClipboardBackend& clipboard);

// One turn's work after its sleep: the ping, then the text, then the image.
// Awaits an image upload when there is one.
boost::asio::awaitable<void> watcher_turn(const framework::AppHandle& app, const state::StateHandle& state,
                                          const framework::TextSender& sender, WatcherMemory& memory,
                                          const WatcherSettings& settings);

// The watcher task's body: turns from the baseline until the generation is no
// longer current (or the task is aborted). The session takes the baseline
// before it reports the connection, so that whatever is copied once the
// status says "connected" counts as new; without one the task takes its own.
boost::asio::awaitable<void> watch_clipboard(framework::AppHandle app, state::StateHandle state,
                                             std::uint64_t generation, framework::TextSender sender,
                                             WatcherSettings settings = {},
                                             std::optional<WatcherMemory> baseline = std::nullopt);

}  // namespace quillane::sync
