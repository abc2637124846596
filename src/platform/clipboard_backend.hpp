#pragma once
// The OS clipboard as the core sees it: a store of a few data formats that
// one party at a time may open. The core (src/core/clipboard.hpp) applies the
// retry policy and the error texts; a backend only reports what happened.
//
// Contract for every implementation:
// - Threads: callable from any thread, the main thread included. A backend
//   whose clipboard lives on one thread (Qt's QClipboard on the GUI thread)
//   marshals there and, when already on that thread, calls directly.
// - Deadlines: every call returns within a bounded time. A backend that cannot
//   reach the clipboard in time fails the call (try_open gives null, read and
//   replace give an error); it never waits without limit.
// - One opener at a time: while a ClipboardSession is alive, try_open fails
//   for everyone else, other threads of this process included. On Windows this
//   is OpenClipboard itself; elsewhere the backend keeps its own lock.
// - A session is used by the thread that opened it and closed by destroying it.
// - Failures are texts (for logs); no exception leaves a backend.
//
// Formats and their data (identical on every platform; conversions to the
// platform's own representation are the backend's job):
// - unicode_text: UTF-16 code units, little-endian, normally ending with one
//   zero unit (Windows CF_UNICODETEXT; Qt: text/plain via QString).
// - png: a PNG file (the format registered under the name "PNG" on Windows;
//   the MIME type image/png elsewhere).
// - dib_v5: a packed device-independent bitmap, header first, no file header
//   (Windows CF_DIBV5; the MIME type image/bmp elsewhere, which carries a BMP
//   file: bmp_file_from_dib and dib_from_bmp_file convert).

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quillane::platform {

using Bytes = std::vector<std::uint8_t>;

enum class ClipboardFormat { unicode_text, png, dib_v5 };

struct ClipboardEntry {
    ClipboardFormat format;
    Bytes data;
};

// An opened clipboard. Destroying it closes the clipboard.
class ClipboardSession {
public:
    virtual ~ClipboardSession() = default;

    // Whether the clipboard currently offers the format; an error when the
    // clipboard could not be asked (which says nothing about its content).
    virtual Result<bool> offers(ClipboardFormat format) = 0;

    // All bytes of the format; an error when it is not offered or cannot be read.
    virtual Result<Bytes> read(ClipboardFormat format) = 0;

    // Replaces the whole content by these entries in one step: afterwards the
    // clipboard offers exactly these formats (and whatever the platform
    // synthesises from them on its own, such as Windows' older text formats).
    // Backends that place formats one by one (Windows) place them in the given
    // order and stop at the first refusal, so after a failure the clipboard
    // holds the entries before the refused one; backends that replace the
    // content atomically (Qt's setMimeData) leave it as it was.
    virtual Status replace(std::span<const ClipboardEntry> entries) = 0;
};

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    // One attempt to open the clipboard, without waiting: null while another
    // party (another program, or another thread of this one) holds it, or
    // when the clipboard cannot be reached at all.
    virtual std::unique_ptr<ClipboardSession> try_open() = 0;

    // A number that changes whenever the clipboard's content changes, by this
    // program or any other (Windows: the clipboard sequence number; X11: a
    // count of selection owner changes). Nothing when the platform cannot
    // tell. Needs no open clipboard. To skip work on an unchanged clipboard,
    // read the number before reading the content: a change in between then
    // shows up as a change next time instead of being missed.
    virtual std::optional<std::uint64_t> change_count() = 0;

    // Calls on_change after every change that moves change_count (the number
    // has moved by the time it is called), until the returned subscription is
    // destroyed. Any thread, the backend's own locks released; a call may
    // still come while the subscription is being destroyed, so on_change must
    // not own what it wakes. Null when the backend cannot tell changes as
    // they happen: the caller then has to look.
    virtual std::shared_ptr<void> subscribe_changes(std::function<void()> on_change) {
        (void)on_change;
        return nullptr;
    }
};

// The listeners of a backend that tells its changes: subscribe hands out the
// subscriptions, notify calls every listener alive (outside the lock).
class ChangeListeners {
public:
    std::shared_ptr<void> subscribe(std::function<void()> on_change);
    void notify();

private:
    using Listener = std::function<void()>;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Listener>> listeners_;
};

// A BMP file (14-byte file header, then the packed bitmap) as the packed
// bitmap of dib_v5, and back. Nothing for data too short or inconsistent to
// find the pixels in. For backends whose platform carries BMP files (image/bmp).
std::optional<Bytes> dib_from_bmp_file(std::span<const std::uint8_t> file);
std::optional<Bytes> bmp_file_from_dib(std::span<const std::uint8_t> dib);

// Where the pixel rows of a packed bitmap start: after the header, the three
// colour masks that follow a 40-byte header with bit-field compression, and
// the colour table. Nothing when the header is unknown or the result would
// lie outside the data.
std::optional<std::size_t> packed_dib_pixel_offset(std::span<const std::uint8_t> dib);

}  // namespace quillane::platform
