#pragma once
// The clipboard backend on a Wayland compositor's data-control protocol
// (ext_data_control_manager_v1, else zwlr_data_control_manager_v1): a client
// without keyboard focus reads and sets the seat's selection and is told when
// it changes. Where the compositor offers neither, connect gives null and the
// caller keeps another backend.
//
// - Its own connection to the compositor and one thread that alone touches
//   the Wayland objects: it sleeps in poll until the compositor or a caller
//   has something, so a standing clipboard costs no wake-up. Callers post
//   their requests to it.
// - A read asks the selection's owner for one MIME type through a pipe and
//   reads it on the caller's thread, bounded by limits: nothing from the
//   owner for `silence`, more than `max_bytes`, or longer than `ceiling` in
//   all fails the read. A read also fails when the selection changes before
//   it has ended (the offer it reads was withdrawn; what came may be cut).
// - A write becomes a data source of ours set as the selection; the owner
//   of the data until the compositor cancels the source (another client's
//   selection). Requests for its data are served each on a thread of its own
//   (at most max_writers at a time), under the same limits, so that a reader
//   that never reads stalls nothing. While ours, reads answer from our data.
// - change_count counts selection events (ours included); subscribe_changes
//   calls back on the Wayland thread after each.
// - A compositor that goes away ends the thread: from then on try_open gives
//   null (the clipboard cannot be reached) and connected() is false.
// - Formats: unicode_text ↔ text/plain;charset=utf-8 and its aliases
//   (UTF8_STRING, text/plain, TEXT as UTF-8; STRING as Latin-1), png ↔
//   image/png, dib_v5 ↔ image/bmp (BMP files).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/clipboard_backend.hpp"

namespace quillane::platform::linux_desktop {

using namespace std::chrono_literals;

struct DataControlLimits {
    std::chrono::milliseconds silence = 2s;      // longest wait for the next bytes
    std::chrono::milliseconds ceiling = 30s;     // longest transfer in all (as on X11)
    std::size_t max_bytes = 512u * 1024 * 1024;  // a larger transfer is refused
    std::size_t max_writers = 8;                 // requests for our data served at once
};

class WaylandDataControl final : public ClipboardBackend {
public:
    // Connects to the display named (WAYLAND_DISPLAY when null). Null when
    // there is none, or its compositor offers no data-control manager or no
    // seat, or when it does not answer: blocks for the two round trips that
    // learn the current selection, each bounded by limits.silence.
    static std::shared_ptr<WaylandDataControl> connect(const char* display = nullptr, DataControlLimits limits = {});
    ~WaylandDataControl() override;

    // The manager's interface name ("ext_data_control_manager_v1" or
    // "zwlr_data_control_manager_v1").
    std::string_view protocol() const;
    // False once the compositor has gone away.
    bool connected() const;

    std::unique_ptr<ClipboardSession> try_open() override;
    std::optional<std::uint64_t> change_count() override;
    std::shared_ptr<void> subscribe_changes(std::function<void()> on_change) override;

    struct Impl;

private:
    explicit WaylandDataControl(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillane::platform::linux_desktop
