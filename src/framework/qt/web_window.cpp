#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "framework/qt/shell_impl.hpp"

namespace quillane::framework::qt {

void on_main_thread(std::function<void()> f) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    if (QThread::currentThread() == app->thread()) {
        f();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

void PageBridge::post(const QString& text) {
    if (on_post) on_post(text);
}

WebPage::WebPage(QWebEngineProfile* profile, QUrl origin, QObject* parent)
    : QWebEnginePage(profile, parent), origin_(std::move(origin)) {}

namespace {
bool same_origin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}
}  // namespace

bool WebPage::is_local() const { return same_origin(url(), origin_); }

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Links to the web, dropped files and anything else leave the page
    // origin: refused (the pages open the browser through a command).
    return same_origin(url, origin_);
}

QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

WebWindow::WebWindow(QtShell& shell, const WindowConfig& config, bool declared, QWebEngineProfile* profile, QUrl url,
                     QUrl origin)
    : shell_(shell),
      config_(config),
      declared_(declared),
      page_(nullptr),
      channel_(new QWebChannel(this)),
      bridge_(new PageBridge(this)),
      url_(std::move(url)),
      origin_(std::move(origin)),
      live_generation_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      pending_(std::make_shared<std::atomic<int>>(0)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(config.title));

    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (config.skip_taskbar) flags |= Qt::Tool;
    setWindowFlags(flags);
    if (config.resizable) {
        resize(config.width, config.height);
        setMinimumSize(config.min_width, config.min_height);
    } else {
        setFixedSize(config.width, config.height);
    }
    if (config.centered) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect r(QPoint(), QSize(config.width, config.height));
            r.moveCenter(screen->availableGeometry().center());
            move(r.topLeft());
        }
    }
    if (!config.focus) setAttribute(Qt::WA_ShowWithoutActivating);
#ifndef QUILLANE_DEV_PAGES
    setContextMenuPolicy(Qt::NoContextMenu);
#endif

    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    bridge_->on_post = [this](const QString& text) { shell_.on_page_message(*this, text); };
    discard_timer_.setSingleShot(true);
    connect(&discard_timer_, &QTimer::timeout, this, [this] { try_discard(); });

    if (profile) attach(profile);
    if (!config.visible) arm_discard();
}

void WebWindow::attach(QWebEngineProfile* profile) {
    if (page_) return;
    page_ = new WebPage(profile, origin_, this);
    auto* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    install_bridge();
    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        // A new document: its listeners, replies and channels start afresh.
        listeners_.clear();
        live_generation_->store(++generation_);
    });
    // Script can take the main frame out of the page origin without asking
    // acceptNavigationRequest (to about:blank, say); the window's own page is
    // then loaded again, or the window would stay blank for the whole run. A
    // load that does not even reach the origin is not retried.
    connect(page_, &QWebEnginePage::urlChanged, this, [this, was_local = false](const QUrl& now) mutable {
        if (now.isEmpty()) return;
        const bool local = same_origin(now, origin_);
        const bool left = was_local && !local;
        was_local = local;
        if (!left) return;
        log::lib().warn("window {}: the page left its origin; loading it again", config_.label);
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (page_) page_->load(url_);
            },
            Qt::QueuedConnection);
    });
    setPage(page_);
    page_->load(url_);
}

WebWindow::~WebWindow() {
    live_generation_->store(0);
    if (!shutting_down_) shell_.on_window_destroyed(*this);
}

namespace {
// Counts one unanswered call for as long as its reply object lives.
class PendingCall {
public:
    explicit PendingCall(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
    ~PendingCall() { --*count_; }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

private:
    std::shared_ptr<std::atomic<int>> count_;
};
}  // namespace

std::shared_ptr<Reply> WebWindow::make_reply(std::int64_t id) {
    auto pending = std::make_shared<PendingCall>(pending_);
    return std::make_shared<Reply>([self = QPointer<WebWindow>(this), live = live_generation_, generation = generation_,
                                    id, pending](bool ok, std::string value) {
        std::string message = R"({"t":"reply","id":)" + std::to_string(id);
        if (ok) {
            message += R"(,"ok":true,"value":)";
            message += value.empty() ? "null" : value;
        } else {
            message += R"(,"ok":false,"error":)";
            json::append_string(message, value);
        }
        message += '}';
        if (live->load() != generation) return;
        on_main_thread([self, generation, message = std::move(message)] {
            if (self && self->generation_ == generation) self->send(message);
        });
    });
}

ChannelSender WebWindow::channel_sender() {
    return [self = QPointer<WebWindow>(this), live = live_generation_, generation = generation_](
               std::int64_t channel, std::string message_json) -> Status {
        if (live->load() != generation) return fail("the page has gone");
        std::string message = R"({"t":"channel","channel":)" + std::to_string(channel) + R"(,"message":)" +
                              (message_json.empty() ? std::string("null") : message_json) + "}";
        on_main_thread([self, generation, message = std::move(message)] {
            if (self && self->generation_ == generation) self->send(message);
        });
        return {};
    };
}

void WebWindow::add_listener(std::string event, std::int64_t handler) { listeners_[std::move(event)].insert(handler); }

void WebWindow::remove_listener(const std::string& event, std::int64_t handler) {
    if (auto it = listeners_.find(event); it != listeners_.end()) {
        it->second.erase(handler);
        if (it->second.empty()) listeners_.erase(it);
    }
}

namespace {
std::string event_message(const std::string& name, std::int64_t handler, const std::string& payload_json) {
    std::string message = R"({"t":"event","event":)";
    json::append_string(message, name);
    message += R"(,"handler":)" + std::to_string(handler) + R"(,"payload":)";
    message += payload_json.empty() ? "null" : payload_json;
    return message + "}";
}
}  // namespace

void WebWindow::deliver_event(const std::string& name, const std::string& payload_json) {
    const auto it = listeners_.find(name);
    if (it == listeners_.end()) return;
    for (const auto handler : it->second) send(event_message(name, handler, payload_json));
}

void WebWindow::deliver_to(const std::string& name, std::int64_t handler, const std::string& payload_json) {
    send(event_message(name, handler, payload_json));
}

void WebWindow::send(const std::string& message) { Q_EMIT bridge_->message(QString::fromStdString(message)); }

void WebWindow::focus() {
    raise();
    activateWindow();
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    // Without a window manager Qt 6.4 keeps a hidden window as its focus
    // window while the widget side has let it go; the X focus coming back
    // then changes nothing and the window is never activated again.
    if (QGuiApplication::focusWindow() == windowHandle() && QApplication::activeWindow() != this)
        QApplication::setActiveWindow(this);
#endif
}

void WebWindow::bring_up() {
    // show() maps a hidden window but leaves an iconified one as it is (it
    // counts as visible): only leaving the minimised state maps it again.
    if (windowState() & Qt::WindowMinimized) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    focus();
}

void WebWindow::restore_page() {
    if (!page_) return;
    const auto state = page_->lifecycleState();
    if (state == QWebEnginePage::LifecycleState::Active) return;
    page_->setLifecycleState(QWebEnginePage::LifecycleState::Active);
    if (state == QWebEnginePage::LifecycleState::Discarded) {
        // Qt 6.4 restores a discarded page without its scripts and web
        // channel: both are put in again and the page is loaded afresh.
        install_bridge();
        page_->load(url_);
    }
}

void WebWindow::install_bridge() {
    page_->scripts().clear();
    page_->scripts().insert(shell_.bridge_script());
    page_->setWebChannel(nullptr);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
}

void WebWindow::arm_discard() {
    const auto& delay = shell_.config().discard_delay;
    if (!declared_ || !delay) return;
    discard_timer_.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(delay->count(), INT32_MAX)));
}

void WebWindow::try_discard() {
    if (!page_ || isVisible() || page_->lifecycleState() == QWebEnginePage::LifecycleState::Discarded) return;
    // The program's veto is asked every time, so it sees each attempt.
    // Try again later: at most a minute, or the delay when it is shorter.
    const auto retry_later = [this] {
        const auto retry = std::min<std::chrono::milliseconds>(*shell_.config().discard_delay, std::chrono::minutes(1));
        discard_timer_.start(static_cast<int>(retry.count()));
    };
    const bool vetoed = shell_.discard_vetoed();
    if (vetoed || in_progress()) return retry_later();
    log::lib().debug("discarding the hidden page of window {}", config_.label);
    page_->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
    // The web engine may refuse (open developer tools, a page it still counts
    // as visible) and only warns: the document then lives on with its listeners.
    if (page_->lifecycleState() != QWebEnginePage::LifecycleState::Discarded) {
        log::lib().debug("the web engine kept the hidden page of window {}; trying again later", config_.label);
        return retry_later();
    }
    forget_document();
}

void WebWindow::forget_document() {
    // Events to a discarded page would be lost on the way: with no listener
    // left, an event that must not be missed is kept for the reloaded page.
    listeners_.clear();
    live_generation_->store(++generation_);
}

void WebWindow::closeEvent(QCloseEvent* event) {
    WindowEvent window_event{WindowEventKind::CloseRequested};
    shell_.on_window_event(*this, window_event);
    if (window_event.close_prevented) event->ignore();
    else event->accept();
}

void WebWindow::showEvent(QShowEvent* event) {
    discard_timer_.stop();
    // The page is made at the first show. Without it the view would make a
    // page of the default profile for itself.
    if (!page_) {
        if (auto made = shell_.attach_page(*this); !made)
            log::lib().error("window {}: no page: {}", config_.label, made.error());
    }
    shell_.on_window_shown(*this);
    QWebEngineView::showEvent(event);
}

void WebWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    arm_discard();
}

bool WebWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
        const bool focused = event->type() == QEvent::WindowActivate;
        WindowEvent window_event{focused ? WindowEventKind::Focused : WindowEventKind::Blurred};
        shell_.on_window_event(*this, window_event);
        if (focused) (void)shell_.emit_to(config_.label, window_focus_event, "null");
    }
    return QWebEngineView::event(event);
}

}  // namespace quillane::framework::qt
