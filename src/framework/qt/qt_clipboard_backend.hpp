#pragma once
// The clipboard backend on Qt's QClipboard (X11 selections are served by
// the event loop, so the clipboard lives on the main thread).
//
// - Calls from the main thread run directly. Calls from other threads are
//   posted to the main thread as queued calls and waited for: the main
//   thread must take the call up within main_thread_deadline and finish it
//   within transfer_ceiling (a multi-MB image from another X11 client comes
//   in many round trips), else the call fails. No blocking queued
//   connection: at exit the main thread may never run the call, and the
//   worker must not hang on it.
// - Sessions are ours alone (X11 has no clipboard lock for other clients to
//   hold), one at a time. A main-thread try_open that finds another thread's
//   session open runs that session's waiting calls before it reports the
//   clipboard held: the holder cannot finish while the main thread retries
//   instead of serving it. A try_open on another thread waits for the open
//   session to close, up to main_thread_deadline: that session's calls wait
//   for a main thread that may be busy for longer than the caller's retries
//   (a received text written while a watcher turn reads would be lost).
// - Formats: unicode_text ↔ text/plain through QString (UTF-16LE with one
//   zero unit when read); png ↔ image/png (an image offered in another form
//   is encoded to PNG when read); dib_v5 ↔ image/bmp (BMP files converted
//   with bmp_file_from_dib / dib_from_bmp_file).
// - change_count counts QClipboard::dataChanged (the CLIPBOARD selection
//   only; Qt sees other clients' changes through XFixes). Large transfers
//   from other X11 clients (INCR) are read whole by Qt.

#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/clipboard_backend.hpp"

namespace quillane::framework::qt {

class MainThreadCalls;
struct SessionGate;

using namespace std::chrono_literals;
inline constexpr auto main_thread_deadline = 2s;  // for the main thread to take a call up
inline constexpr auto transfer_ceiling = 30s;     // for a call it has taken up to finish

class QtClipboardBackend final : public QObject, public platform::ClipboardBackend {
    Q_OBJECT
public:
    // On the main thread, after the QGuiApplication exists.
    QtClipboardBackend();
    ~QtClipboardBackend() override;

    std::unique_ptr<platform::ClipboardSession> try_open() override;
    std::optional<std::uint64_t> change_count() override;
    std::shared_ptr<void> subscribe_changes(std::function<void()> on_change) override;

private:
    friend class QtClipboardSession;
    std::shared_ptr<SessionGate> gate_;
    std::shared_ptr<MainThreadCalls> calls_;
    std::atomic<std::uint64_t> changes_{0};
    platform::ChangeListeners listeners_;
};

}  // namespace quillane::framework::qt
