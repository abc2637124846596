#include "framework/qt/qt_clipboard_backend.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>

namespace quillane::framework::qt {
namespace {

using platform::Bytes;
using platform::ClipboardFormat;

const char* mime_of(ClipboardFormat format) {
    switch (format) {
    case ClipboardFormat::unicode_text: return "text/plain";
    case ClipboardFormat::png: return "image/png";
    case ClipboardFormat::dib_v5: return "image/bmp";
    }
    return "";
}

Bytes bytes_of(const QByteArray& data) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(data.constData()),
                 reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size());
}

QByteArray array_of(const Bytes& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

}  // namespace

// Whether a session is open, and a wake-up for the openers that wait for it to close.
struct SessionGate {
    std::mutex mutex;
    std::condition_variable closed;
    bool open = false;

    void close() {
        {
            const std::lock_guard lock(mutex);
            open = false;
        }
        closed.notify_all();
    }
};

// Calls of sessions opened on other threads, waiting for the main thread.
// Each is posted to the main thread's loop; a main-thread opener that finds
// the clipboard held runs them itself (try_open), since the holder may be
// waiting for one of them and would keep the clipboard until the opener gave up.
class MainThreadCalls : public std::enable_shared_from_this<MainThreadCalls> {
public:
    bool post(std::function<void()> call) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return false;
        {
            const std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(call));
        }
        return QMetaObject::invokeMethod(
            app, [self = shared_from_this()] { self->run_waiting(); }, Qt::QueuedConnection);
    }

    // On the main thread.
    void run_waiting() {
        for (;;) {
            std::function<void()> call;
            {
                const std::lock_guard lock(mutex_);
                if (waiting_.empty()) return;
                call = std::move(waiting_.front());
                waiting_.pop_front();
            }
            call();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;
};

namespace {

// Runs f on the main thread and gives its result. The deadline is for the
// main thread to take the call up; once it runs, a large transfer from
// another client (an INCR image of many MB) may take longer, bounded by
// Qt's own per-step clipboard timeouts and our ceiling.
template <class T, class F>
Result<T> on_main_thread(const std::shared_ptr<MainThreadCalls>& calls, F f) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return fail("clipboard: no application");
    if (QThread::currentThread() == app->thread()) return f();
    struct Call {
        std::promise<void> started;
        std::promise<Result<T>> done;
    };
    auto call = std::make_shared<Call>();
    auto started = call->started.get_future();
    auto done = call->done.get_future();
    // The state is shared: a call that runs after the waiter gave up sets
    // values nobody reads; one that never runs (the loop has ended) is dropped.
    const bool posted = calls->post([call, f = std::move(f)]() mutable {
        call->started.set_value();
        call->done.set_value(f());
    });
    if (!posted) return fail("clipboard: cannot reach the main thread");
    if (started.wait_for(main_thread_deadline) != std::future_status::ready ||
        done.wait_for(transfer_ceiling) != std::future_status::ready)
        return fail("clipboard: the main thread did not answer in time");
    return done.get();
}

QClipboard* clipboard() { return qGuiApp ? QGuiApplication::clipboard() : nullptr; }

bool mime_offers(const QMimeData* mime, ClipboardFormat format) {
    if (!mime) return false;
    if (format == ClipboardFormat::unicode_text) return mime->hasText();
    if (format == ClipboardFormat::png) return mime->hasFormat("image/png") || mime->hasImage();
    return mime->hasFormat(mime_of(format));
}

Result<Bytes> read_on_main(ClipboardFormat format) {
    QClipboard* board = clipboard();
    const QMimeData* mime = board ? board->mimeData(QClipboard::Clipboard) : nullptr;
    if (!mime_offers(mime, format)) return fail(std::string("clipboard: no ") + mime_of(format) + " on the clipboard");
    switch (format) {
    case ClipboardFormat::unicode_text: {
        const QString text = mime->text();
        Bytes out;
        out.reserve(static_cast<std::size_t>(text.size() + 1) * 2);
        for (const QChar c : text) {
            out.push_back(static_cast<std::uint8_t>(c.unicode() & 0xff));
            out.push_back(static_cast<std::uint8_t>(c.unicode() >> 8));
        }
        out.push_back(0);
        out.push_back(0);
        return out;
    }
    case ClipboardFormat::png: {
        if (mime->hasFormat("image/png")) {
            // Qt gives no data when the owner does not answer in time; no PNG
            // file is empty, so that is a failed read, not a damaged image.
            const QByteArray png = mime->data("image/png");
            if (png.isEmpty()) return fail("clipboard: no image/png data came from the owner");
            return bytes_of(png);
        }
        // Another form of image (JPEG from a browser, a pixmap): as PNG.
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
            return fail("clipboard: the image cannot be read");
        return bytes_of(png);
    }
    case ClipboardFormat::dib_v5: {
        const QByteArray file = mime->data("image/bmp");
        auto dib = platform::dib_from_bmp_file(
            std::span(reinterpret_cast<const std::uint8_t*>(file.constData()), static_cast<std::size_t>(file.size())));
        if (!dib) return fail("clipboard: the image/bmp data is not a BMP file");
        return std::move(*dib);
    }
    }
    return fail("clipboard: unknown format");
}

Result<QMimeData*> mime_of_entries(std::span<const platform::ClipboardEntry> entries) {
    auto mime = std::make_unique<QMimeData>();
    for (const auto& entry : entries) {
        switch (entry.format) {
        case ClipboardFormat::unicode_text: {
            std::size_t units = entry.data.size() / 2;
            QString text;
            text.reserve(static_cast<qsizetype>(units));
            for (std::size_t i = 0; i < units; ++i) {
                const char16_t unit = static_cast<char16_t>(entry.data[2 * i] | (entry.data[2 * i + 1] << 8));
                if (unit == 0) break;  // the terminating zero unit
                text.append(QChar(unit));
            }
            mime->setText(text);
            break;
        }
        case ClipboardFormat::png: mime->setData("image/png", array_of(entry.data)); break;
        case ClipboardFormat::dib_v5: {
            auto file = platform::bmp_file_from_dib(entry.data);
            if (!file) return fail("clipboard: the bitmap is not a packed DIB");
            mime->setData("image/bmp", array_of(*file));
            break;
        }
        }
    }
    return mime.release();
}

}  // namespace

class QtClipboardSession final : public platform::ClipboardSession {
public:
    QtClipboardSession(std::shared_ptr<SessionGate> gate, std::shared_ptr<MainThreadCalls> calls)
        : gate_(std::move(gate)), calls_(std::move(calls)) {}
    ~QtClipboardSession() override { gate_->close(); }

    Result<bool> offers(ClipboardFormat format) override {
        return on_main_thread<bool>(calls_, [format]() -> Result<bool> {
            QClipboard* board = clipboard();
            return mime_offers(board ? board->mimeData(QClipboard::Clipboard) : nullptr, format);
        });
    }

    Result<Bytes> read(ClipboardFormat format) override {
        return on_main_thread<Bytes>(calls_, [format] { return read_on_main(format); });
    }

    Status replace(std::span<const platform::ClipboardEntry> entries) override {
        // The entries are copied: the caller's span may be gone when a late
        // call runs after the deadline.
        std::vector<platform::ClipboardEntry> copy(entries.begin(), entries.end());
        auto r = on_main_thread<bool>(calls_, [copy = std::move(copy)]() -> Result<bool> {
            QClipboard* board = clipboard();
            if (!board) return fail("clipboard: no application");
            auto mime = mime_of_entries(copy);
            if (!mime) return fail(mime.error());
            board->setMimeData(*mime, QClipboard::Clipboard);  // takes ownership
            return true;
        });
        if (!r) return fail(r.error());
        return {};
    }

private:
    std::shared_ptr<SessionGate> gate_;
    std::shared_ptr<MainThreadCalls> calls_;
};

QtClipboardBackend::QtClipboardBackend()
    : gate_(std::make_shared<SessionGate>()), calls_(std::make_shared<MainThreadCalls>()) {
    if (QClipboard* board = clipboard())
        connect(board, &QClipboard::dataChanged, this, [this] {
            changes_.fetch_add(1);
            listeners_.notify();
        });
}

QtClipboardBackend::~QtClipboardBackend() = default;

std::unique_ptr<platform::ClipboardSession> QtClipboardBackend::try_open() {
    if (!clipboard()) return nullptr;
    std::unique_lock lock(gate_->mutex);
    if (gate_->open) {
        if (QThread::currentThread() == thread()) {
            // The holder on another thread may be waiting for this thread:
            // serve it, so that it can close before the caller's next attempt.
            lock.unlock();
            calls_->run_waiting();
            return nullptr;
        }
        if (!gate_->closed.wait_for(lock, main_thread_deadline, [this] { return !gate_->open; })) return nullptr;
    }
    gate_->open = true;
    return std::make_unique<QtClipboardSession>(gate_, calls_);
}

std::optional<std::uint64_t> QtClipboardBackend::change_count() { return changes_.load(); }

std::shared_ptr<void> QtClipboardBackend::subscribe_changes(std::function<void()> on_change) {
    if (!clipboard()) return nullptr;
    return listeners_.subscribe(std::move(on_change));
}

}  // namespace quillane::framework::qt
