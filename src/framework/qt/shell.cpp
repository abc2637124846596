/*
 * Runs the program on Qt: AppBuilder::run prepares the environment, makes the QApplication and a
 * QtShell, builds the plugins, makes the declared windows and calls the setup hook on the first
 * turn of the event loop, then tears everything down when the loop ends. QtShell keeps the windows
 * by label as QPointers, with a mutex-guarded copy of the labels for emit_to. Events pass through
 * the EventHub back into deliver, which also keeps "late" events for pages that listen later. Page
 * messages are JSON invokes: plugin commands pass the capability check, and other commands are
 * taken only from local pages.
 */
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QQuickWindow>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/log.hpp"
#include "framework/qt/bridge_script.hpp"
#include "framework/qt/notifications.hpp"
#include "framework/qt/page_scheme.hpp"
#include "framework/qt/shell_impl.hpp"
#include "framework/qt/testing.hpp"
#include "framework/qt/tray.hpp"
#include "platform/config_dir.hpp"

namespace quillane::framework::qt {

namespace {

constexpr std::string_view window_not_found = "window not found";

// The program's side of a window; harmless after the window has gone.
class WindowHandle final : public Window {
public:
    // The label is copied at construction, so label() still answers once the QPointer has cleared.
    explicit WindowHandle(WebWindow* window) : window_(window), label_(window->label()) {}
    const std::string& label() const override { return label_; }
    // The page is restored before the window is brought up, so the page that shows is the current
    // one.
    Status show() override {
        return act([](WebWindow& w) {
            w.restore_page();
            w.bring_up();
        });
    }
    Status hide() override {
        return act([](WebWindow& w) { w.hide(); });
    }
    Status set_focus() override {
        return act([](WebWindow& w) { w.focus(); });
    }
    Status close() override {
        return act([](WebWindow& w) { w.close(); });
    }
    // A window that has gone reads as not visible rather than as an error.
    bool is_visible() const override { return window_ && window_->isVisible(); }

private:
    // Every action goes through here: once the QPointer has cleared, the result is the
    // window_not_found error, and f is never run on a dead window.
    template <class F>
    Status act(F f) {
        if (!window_) return fail(std::string(window_not_found));
        f(*window_);
        return {};
    }

    QPointer<WebWindow> window_;
    std::string label_;
};

// The label must be non-empty and use only alphanumerics and - / : _, e.g. "main" and
// "settings/general" pass while "a b" and "" fail; the cast to unsigned char keeps std::isalnum
// defined for bytes above 127.
bool valid_label(std::string_view label) {
    if (label.empty()) return false;
    for (unsigned char c : label)
        if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

QUrl page_origin(const AppConfig& config) {
#ifdef QUILLANE_DEV_PAGES
    if (!config.dev_url.empty()) {
        QUrl dev(QString::fromStdString(config.dev_url));
        return dev.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    }
#else
    (void)config;
#endif
    QUrl origin;
    origin.setScheme(QString::fromUtf8(page_scheme.data(), static_cast<qsizetype>(page_scheme.size())));
    origin.setHost(QString::fromUtf8(page_host.data(), static_cast<qsizetype>(page_host.size())));
    return origin;
}

// The page url of a window: a relative path inside the page origin.
std::optional<QUrl> page_url(const AppConfig& config, std::string_view path) {
    // StrictMode parsing rejects malformed text instead of repairing it.
    const QString text = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
    const QUrl relative(text, QUrl::StrictMode);
    // Absolute URLs and anything naming a host are refused; text starting with "//" would be read
    // as an authority, so it is refused even when its host comes out empty.
    if (!relative.isValid() || !relative.isRelative() || !relative.host().isEmpty() ||
        text.startsWith(QLatin1String("//")))
        return std::nullopt;
    QUrl base = page_origin(config);
    base.setPath(QStringLiteral("/"));
    // Resolved against origin + "/", so "settings.html" becomes the origin's /settings.html.
    return base.resolved(relative);
}

// Gives the text as a quoted, escaped JSON string, for error messages and the version reply.
std::string json_quoted(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Adds a Chromium switch to the flags that Qt WebEngine reads when it starts.
void add_chromium_flag(const char* flag) {
    std::string flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
    // A flag already present, found as a substring, is not added again, so repeated calls keep the
    // variable short.
    if (flags.find(flag) != std::string::npos) return;
    // Flags are space-separated: "--foo" plus "--no-sandbox" gives "--foo --no-sandbox".
    if (!flags.empty()) flags += ' ';
    flags += flag;
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

// Chromium starts no sandboxed process for a root user: the web engine would
// end the program at its first page with a line about a switch that a user
// of this program cannot pass on. So the program says it at once, before
// anything starts. The sandbox is off when QTWEBENGINE_DISABLE_SANDBOX is set
// (to any value, as Qt WebEngine reads it) or --no-sandbox is among Chromium's
// flags or the program's own arguments (given on ours, it is passed on).
Status check_sandbox_for_root(int argc, char** argv) {
    bool off = std::getenv("QTWEBENGINE_DISABLE_SANDBOX") != nullptr;
    if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
        off = off || std::string_view(flags).find("--no-sandbox") != std::string_view::npos;
    for (int i = 1; i < argc; ++i) {
        // Only an exact argument counts; it is copied into Chromium's flags because the web engine
        // reads them there, not from our argv.
        if (std::string_view(argv[i]) == "--no-sandbox") {
            add_chromium_flag("--no-sandbox");
            off = true;
        }
    }
    // A non-root user always passes, whatever the sandbox settings.
    if (off || ::geteuid() != 0) return {};
    return fail(
        "running as root, where the web engine's sandbox cannot work. Run the program as your own user; or, "
        "knowing that its pages then run without the sandbox, start it with --no-sandbox (or with "
        "QTWEBENGINE_DISABLE_SANDBOX=1 in its environment)");
}

// The pages are small and the web engine rasterises them in software; the
// views are composited in software too, without an OpenGL context. Through
// Mesa (llvmpipe, or a driver built on LLVM) a context costs about 35 MB of
// PSS and 0.2 s at start, for nothing a page needs. A variable the user has
// set wins. The GL setting is read while the application is made and is not
// passed on to the programs we start (a browser of the user's).
class SoftwareCompositing {
public:
    // set_gl_ records whether the variable was ours, so made() removes only a value this class set
    // and never one the user chose.
    SoftwareCompositing() : set_gl_(qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
        if (set_gl_) qputenv("QT_XCB_GL_INTEGRATION", "none");
        // The software scene graph is chosen only when the user has named no Quick backend.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
            QQuickWindow::setSceneGraphBackend(QStringLiteral("software"));
    }
    // Once the application exists.
    void made() {
        // Called after the QApplication exists, once the value has been read, so child processes
        // do not inherit it.
        if (set_gl_) qunsetenv("QT_XCB_GL_INTEGRATION");
    }

private:
    bool set_gl_;
};

// On a Wayland session the program runs on Xwayland (the xcb plugin) unless
// the user has chosen a platform: the clipboard, the X11 key grabs and the
// windows then work as on X11 whatever else is installed, and Xwayland's
// bridge carries the clipboard between Wayland and X11 clients where the
// compositor has no data-control protocol. Without an X display (no
// Xwayland) Qt's own choice stays. Like the GL setting, the choice is not
// passed on to the programs we start.
class XwaylandPlatform {
public:
    XwaylandPlatform() {
        const char* type = std::getenv("XDG_SESSION_TYPE");
        // Only a Wayland session counts: a WAYLAND_DISPLAY together with XDG_SESSION_TYPE=wayland.
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || !type || std::string_view(type) != "wayland") return;
        if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            log::lib().info("Wayland session: on the Qt platform {} that QT_QPA_PLATFORM names",
                            qgetenv("QT_QPA_PLATFORM").toStdString());
            return;
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            log::lib().info("Wayland session without Xwayland (no DISPLAY): on Qt's own choice of platform");
            return;
        }
        // Set before the QApplication is made, because Qt picks its platform plugin then; made()
        // removes it again.
        qputenv("QT_QPA_PLATFORM", "xcb");
        set_ = true;
        log::lib().info("Wayland session: running through Xwayland (Qt platform xcb); QT_QPA_PLATFORM chooses another");
    }
    void made() {
        if (set_) qunsetenv("QT_QPA_PLATFORM");
    }

private:
    bool set_ = false;
};

}  // namespace

// The hub's two callbacks hold this, so hub_ must not outlive the shell; built-in commands are
// registered last, and register_command can later replace them by key.
QtShell::QtShell(std::vector<std::string> args, AppConfig config,
                 std::map<std::type_index, std::shared_ptr<void>> state, InvokeHandler invoke,
                 AppBuilder::WindowEventListener window_events)
    : args_(std::move(args)),
      // Kept from the start: after an update has replaced the program file,
      // /proc/self/exe names the deleted old one.
      executable_(QCoreApplication::applicationFilePath().toStdString()),
      config_(std::move(config)),
      state_(std::move(state)),
      invoke_(std::move(invoke)),
      window_events_(std::move(window_events)),
      runtime_(std::make_unique<Runtime>()),
      hub_(std::make_shared<EventHub>(
          [this](const std::string* label, const std::string& name, const std::string& payload,
                 std::optional<std::uint64_t> epoch) { deliver(label, name, payload, epoch); },
          [this](const std::string& name, std::optional<std::uint64_t> before) {
              withdraw_late_event(name, before);
          })) {
    register_own_commands();
}

QtShell::~QtShell() = default;

const QWebEngineScript& QtShell::bridge_script() const { return *bridge_script_; }

// Gives nullptr for a type whose state was never supplied.
std::shared_ptr<void> QtShell::state_of(std::type_index type) const {
    const auto it = state_.find(type);
    return it == state_.end() ? nullptr : it->second;
}

// labels_ mirrors the keys of windows_ under labels_mutex_, so this check reads no window;
// delivery itself goes through the hub, which comes back to deliver with the label.
Status QtShell::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
    {
        std::lock_guard lock(labels_mutex_);
        if (!labels_.contains(label)) return fail(std::string(window_not_found));
    }
    hub_->emit_to(label, name, std::move(payload_json));
    return {};
}

std::uint64_t QtShell::listen(std::string name, EventListener listener) {
    return hub_->listen(std::move(name), std::move(listener));
}

void QtShell::unlisten(std::uint64_t id) { hub_->unlisten(id); }

void QtShell::deliver(const std::string* label, const std::string& name, const std::string& payload,
                      std::optional<std::uint64_t> epoch) {
    // An emit to one window is neither checked against epochs nor kept as a late event.
    if (label) {
        if (WebWindow* window = find(*label)) window->deliver_event(name, payload);
        return;
    }
    // An emit overtaken by the withdraw of a later epoch no longer holds.
    if (epoch) {
        // Example: a withdraw with before=5 sets the floor to 5; an emit of epoch 4 that arrives
        // afterwards is dropped, while epoch 5 is still delivered.
        const auto floor = epoch_floors_.find(name);
        if (floor != epoch_floors_.end() && *epoch < floor->second) return;
    }
    // Kept before it is sent, so the copy exists even when no window listens yet.
    keep_late_event(name, payload, epoch);
    for (WebWindow* window : all_windows()) window->deliver_event(name, payload);
}

// A linear search of the configured late events; nullptr means the name is not kept at all.
const LateEvent* QtShell::late_event(std::string_view name) const {
    for (const auto& late : config_.late_events)
        if (late.name == name) return &late;
    return nullptr;
}

void QtShell::keep_late_event(const std::string& name, const std::string& payload, std::optional<std::uint64_t> epoch) {
    const LateEvent* late = late_event(name);
    if (!late) return;
    // For Unseen delivery, reaching a visible window that listens counts as seen, and any older
    // copy is dropped; otherwise the newest payload replaces the kept one.
    if (late->delivery == LateDelivery::Unseen) {
        const auto windows = all_windows();
        const bool seen = std::any_of(windows.begin(), windows.end(),
                                      [&](WebWindow* w) { return w->isVisible() && w->listens(name); });
        if (seen) {
            kept_events_.erase(name);
            return;
        }
    }
    kept_events_[name] = KeptEvent{payload, epoch};
}

void QtShell::withdraw_late_event(const std::string& name, std::optional<std::uint64_t> before) {
    // A withdraw without an epoch drops the kept copy and sets no floor.
    if (!before) {
        kept_events_.erase(name);
        return;
    }
    auto& floor = epoch_floors_[name];
    // The floor only rises: a later withdraw with a smaller epoch leaves it as it was.
    floor = std::max(floor, *before);
    const auto kept = kept_events_.find(name);
    // Example: with a floor of 5, a kept copy of epoch 3 or with no epoch is erased, while one of
    // epoch 7 stays.
    if (kept != kept_events_.end() && (!kept->second.epoch || *kept->second.epoch < floor)) kept_events_.erase(kept);
}

void QtShell::replay_late_event(WebWindow& window, const std::string& event, std::int64_t handler) {
    const auto kept = kept_events_.find(event);
    if (kept == kept_events_.end()) return;
    // Only the new handler gets the replay, not the window's other listeners.
    window.deliver_to(event, handler, kept->second.payload);
    // late_event is non-null here, because only declared late events are ever put in kept_events_.
    if (window.isVisible() && late_event(event)->delivery == LateDelivery::Unseen) kept_events_.erase(kept);
}

void QtShell::on_window_shown(WebWindow& window) {
    // A hidden page that got an unseen event live shows it now.
    std::erase_if(kept_events_, [&](const auto& kept) {
        return late_event(kept.first)->delivery == LateDelivery::Unseen && window.listens(kept.first);
    });
}

// Also gives nullptr for an entry whose window has gone, since a cleared QPointer's data() is
// null.
WebWindow* QtShell::find(std::string_view label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
}

// Skips entries whose QPointer has cleared.
std::vector<WebWindow*> QtShell::all_windows() const {
    std::vector<WebWindow*> out;
    for (const auto& [label, window] : windows_)
        if (window) out.push_back(window.data());
    return out;
}

std::shared_ptr<Window> QtShell::get_window(std::string_view label) {
    WebWindow* window = find(label);
    return window ? std::make_shared<WindowHandle>(window) : nullptr;
}

Result<WebWindow*> QtShell::make_window(const WindowConfig& config, bool declared) {
    // running_ is set by start_running in run, after the plugins are built.
    if (!running_) return fail("the application is not running");
    // A window made at run time loads its page at once, hidden or not.
    if (!declared) {
        // Declared windows make no profile here; their page comes later through attach_page.
        if (auto made = ensure_profile(); !made) return Error{made.error()};
    }
    if (!valid_label(config.label))
        return fail("invalid window label " + json_quoted(config.label) +
                    ": only letters, digits and - / : _ are allowed");
    // Every check runs before the window is made, so a refused config leaves windows_ and labels_
    // unchanged.
    if (find(config.label)) return fail("a window with label " + json_quoted(config.label) + " already exists");
    const auto url = page_url(config_, config.url);
    if (!url) return fail("invalid window url " + json_quoted(config.url) + ": not a page path");
    auto* window = new WebWindow(*this, config, declared, profile_, *url, page_origin(config_));
    // windows_ holds only a QPointer; the window is deleted in teardown or goes by itself and
    // reports through on_window_destroyed.
    windows_.emplace(config.label, window);
    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(config.label);
    }
    if (config.visible) {
        window->show();
        if (config.focus) window->focus();
    }
    return window;
}

// The run-time path (declared = false), so the window's page loads at once.
Result<std::shared_ptr<Window>> QtShell::create_window(const WindowConfig& config) {
    auto made = make_window(config, false);
    if (!made) return Error{made.error()};
    return std::shared_ptr<Window>(std::make_shared<WindowHandle>(*made));
}

void QtShell::on_window_destroyed(WebWindow& window) {
    const std::string label = window.label();
    {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(label);
    }
    // The entry is erased only if it is this window or an already cleared pointer, so a different
    // window under the same label stays.
    if (auto it = windows_.find(label); it != windows_.end() && (!it->second || it->second.data() == &window))
        windows_.erase(it);
    if (window_events_) {
        // The handle of a window in its destructor already reads as gone.
        WindowHandle handle(&window);
        WindowEvent event{WindowEventKind::Destroyed};
        // Listener exceptions are logged and not passed on, since this runs while the window is
        // being destroyed.
        try {
            window_events_(*this, handle, event);
        } catch (const std::exception& e) {
            log::lib().error("window event listener failed: {}", e.what());
        }
    }
}

// The listener gets the event by reference, so the caller sees anything it changes.
void QtShell::on_window_event(WebWindow& window, WindowEvent& event) {
    if (!window_events_) return;
    WindowHandle handle(&window);
    try {
        window_events_(*this, handle, event);
    } catch (const std::exception& e) {
        log::lib().error("window event listener failed: {}", e.what());
    }
}

Status QtShell::add_tray(TrayConfig config) {
    // A failed tray leaves trays_ unchanged; trays live until teardown.
    auto tray = TrayIcon::create(std::move(config));
    if (!tray) return Error{tray.error()};
    trays_.push_back(std::move(*tray));
    return {};
}

Status QtShell::notify(std::string_view title, std::string_view body) {
    return show_notification(config_.product_name, config_.icon_name, title, body);
}

void QtShell::register_command(std::string key, PluginCommand handler) {
    // Assignment, so a plugin's key replaces any earlier handler, the built-in ones included.
    commands_[std::move(key)] = std::move(handler);
}

void QtShell::set_discard_veto(std::function<bool()> in_progress) { discard_veto_ = std::move(in_progress); }

bool QtShell::discard_vetoed() {
    try {
        // With no veto set this gives false.
        return discard_veto_ && discard_veto_();
    } catch (const std::exception& e) {
        log::lib().error("discard veto failed: {}", e.what());
        // A veto that throws counts as a veto, so nothing is discarded on an error.
        return true;
    }
}

std::optional<std::filesystem::path> QtShell::config_dir() const {
    auto root = platform::roaming_data_dir();
    if (!root) return std::nullopt;
    // The folder is the roaming data folder joined with the identifier; nullopt when the platform
    // gives no root.
    return *root / config_.identifier;
}

void QtShell::exit(int code) {
    on_main_thread([this, code] {
        // Only the first requested code is kept, so run returns it even if a later exit asks for
        // another.
        if (!exit_code_) exit_code_ = code;
        QCoreApplication::exit(code);
    });
}

Status QtShell::restart() {
    QStringList arguments;
    // argv[0] is left out, because executable_ names the program.
    for (std::size_t i = 1; i < args_.size(); ++i) arguments << QString::fromStdString(args_[i]);
    qint64 pid = 0;
    if (!QProcess::startDetached(QString::fromStdString(executable_), arguments, QDir::currentPath(), &pid))
        return fail("failed to restart " + executable_);
    // The program exits only after the new process has started; on failure it keeps running and
    // reports the error.
    exit(0);
    return {};
}

Status QtShell::build_plugins(std::vector<std::unique_ptr<Plugin>>& plugins) {
    for (auto& plugin : plugins) {
        if (auto built = plugin->build(*this); !built)
            return fail("failed to set up " + std::string(plugin->name()) + ": " + built.error());
        // The count lets teardown stop only the plugins whose build succeeded.
        ++plugins_built_;
        // A plugin may end the start (a second instance hands over and leaves).
        if (exit_code_) break;
    }
    return {};
}

Status QtShell::create_profile() {
    // Checked first: a failure leaves no profile, and attach_pages tries again.
    const QString source = bridge_script_source(page_origin(config_));
    if (source.isEmpty()) return fail("Qt's qwebchannel.js resource is missing");
    const auto dir = config_dir();
    // A named profile keeps its storage on disk; Qt's default profile is off the record.
    profile_ = new QWebEngineProfile(QStringLiteral("pages"), qApp);
    if (dir) {
        const QString storage = QString::fromStdString((*dir / "webview").string());
        profile_->setPersistentStoragePath(storage);
        profile_->setCachePath(storage + QStringLiteral("/cache"));
    } else {
        log::lib().warn("no configuration folder: the pages' local storage lasts for this run only");
    }
    // The HTTP cache stays in memory and cookies are not written to disk, while other storage uses
    // the path set above.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    scheme_handler_ = new PageSchemeHandler(config_.pages, profile_);
    // Pages under page_scheme are served from config_.pages by this handler, which the profile
    // owns.
    profile_->installUrlSchemeHandler(QByteArray(page_scheme.data(), static_cast<int>(page_scheme.size())),
                                      scheme_handler_);

    bridge_script_ = std::make_unique<QWebEngineScript>();
    bridge_script_->setName(QStringLiteral("quillane-ipc"));
    bridge_script_->setSourceCode(source);
    // Injected at document creation into the main world of the top frame only, so the bridge
    // exists before the page's own scripts run and subframes never get it.
    bridge_script_->setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge_script_->setWorldId(QWebEngineScript::MainWorld);
    bridge_script_->setRunsOnSubFrames(false);

    return {};
}

void QtShell::apply_window_icon() {
    // The icon is applied only when both sizes are positive and the buffer is exactly width ×
    // height × 4 bytes, e.g. 4096 bytes for 32×32.
    if (config_.window_icon_width > 0 && config_.window_icon_height > 0 &&
        config_.window_icon_rgba.size() == static_cast<std::size_t>(config_.window_icon_width) *
                                               static_cast<std::size_t>(config_.window_icon_height) * 4) {
        const QImage image(config_.window_icon_rgba.data(), config_.window_icon_width, config_.window_icon_height,
                           config_.window_icon_width * 4, QImage::Format_RGBA8888);
        // copy() detaches the pixels from config_'s buffer, which a QImage built on external data
        // does not own.
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }
}

// Makes the profile lazily, once; run-time windows and attach_page both rely on this.
Status QtShell::ensure_profile() {
    if (profile_) return {};
    return create_profile();
}

Status QtShell::attach_page(WebWindow& window) {
    if (auto made = ensure_profile(); !made) return made;
    window.attach(profile_);
    return {};
}

Status QtShell::create_declared_windows() {
    for (const auto& config : config_.windows)
        if (auto made = make_window(config, true); !made) return Error{made.error()};
    return {};
}

void QtShell::teardown(std::vector<std::unique_ptr<Plugin>>& plugins) {
    // Workers first: after this nothing replies, emits or sends from a worker.
    runtime_->shutdown();
    // Only the plugins that were built, last first.
    for (std::size_t i = std::min(plugins_built_, plugins.size()); i-- > 0;) plugins[i]->stop();
    // Pages are closed and trays cleared before the windows are deleted.
    hub_->close_pages();
    trays_.clear();
    // Views before the profile, or the profile is released while pages use it.
    for (auto& [label, window] : windows_) {
        if (!window) continue;
        // Each window is told it is shutting down before it is deleted.
        window->shutting_down();
        delete window.data();
    }
    windows_.clear();
    delete profile_;
    profile_ = nullptr;
}

// ---- The bridge ---------------------------------------------------------

void QtShell::on_page_message(WebWindow& window, const QString& text) {
    // The expected form is {"t":"invoke","id":N,"cmd":"name","args":{...}}.
    auto parsed = json::parse_text(text.toStdString());
    if (!parsed || !parsed->is_object()) {
        log::lib().warn("window {}: a page message that is not a JSON object", window.label());
        return;
    }
    const json::Value& message = *parsed;
    const auto type = message.find("t");
    const auto id = message.find("id");
    const auto command = message.find("cmd");
    // Without a valid integer id there is nothing to reply to, so the message is only logged;
    // after this point every failure rejects the reply.
    if (type == message.end() || *type != "invoke" || id == message.end() || !id->is_number_integer()) {
        log::lib().warn("window {}: an unknown page message", window.label());
        return;
    }
    auto reply = window.make_reply(id->get<std::int64_t>());
    if (command == message.end() || !command->is_string()) {
        reply->reject("invalid message: no command name");
        return;
    }
    const std::string name = command->get<std::string>();
    json::Value args = json::Value::object();
    // Missing or null args become an empty object; any other non-object is rejected.
    if (const auto given = message.find("args"); given != message.end() && !given->is_null()) {
        if (!given->is_object()) {
            reply->reject("invalid args for command " + name + ": not an object");
            return;
        }
        args = *given;
    }
    const bool local = window.web_page()->is_local();
    try {
        if (name.starts_with("plugin:")) {
            // Without a capability hook, every plugin command is refused.
            const CallDecision decision = config_.capability
                                              ? config_.capability(window.label(), local, name)
                                              : CallDecision{false, "Command " + name + " not allowed by ACL"};
            if (!decision.allowed) {
                reply->reject(decision.refusal);
                return;
            }
            const auto handler = commands_.find(name);
            if (handler == commands_.end()) {
                reply->reject("Command " + name + " not found");
                return;
            }
            handler->second(PluginCall{window.label(), std::move(args), reply, window.channel_sender()});
            return;
        }
        // Commands without the "plugin:" prefix are taken only from local pages.
        if (!local) {
            reply->reject("command not allowed");
            return;
        }
        // A handler returning false means it does not know the command.
        if (!invoke_ || !invoke_(window.label(), name, std::move(args), reply))
            reply->reject("Command " + name + " not found");
    } catch (const std::exception& e) {
        // The page gets only a generic message; the exception's text goes to the log.
        log::lib().error("command {} failed: {}", name, e.what());
        reply->reject("internal error in " + name);
    }
}

void QtShell::register_own_commands() {
    // Gives nullptr for a window that has gone, and each command decides what that means.
    const auto window_of = [this](const PluginCall& call) { return find(call.label); };
    // The argument helpers give nullptr when the key is missing or has the wrong type.
    const auto string_arg = [](const json::Value& args, const char* key) -> const json::Value* {
        const auto it = args.find(key);
        return it != args.end() && it->is_string() ? &*it : nullptr;
    };
    const auto integer_arg = [](const json::Value& args, const char* key) -> const json::Value* {
        const auto it = args.find(key);
        return it != args.end() && it->is_number_integer() ? &*it : nullptr;
    };

    commands_["plugin:event|listen"] = [=, this](PluginCall call) {
        const auto* event = string_arg(call.args, "event");
        const auto* handler = integer_arg(call.args, "handler");
        WebWindow* window = window_of(call);
        if (!event || !handler) return call.reply->reject("invalid args for command plugin:event|listen");
        if (window) window->add_listener(event->get<std::string>(), handler->get<std::int64_t>());
        // Resolves with the handler id as text, even when the window has gone.
        call.reply->resolve(std::to_string(handler->get<std::int64_t>()));
        // After the reply, so the page has its unlisten function first.
        if (window) replay_late_event(*window, event->get<std::string>(), handler->get<std::int64_t>());
    };
    commands_["plugin:event|unlisten"] = [=](PluginCall call) {
        const auto* event = string_arg(call.args, "event");
        // Unlisten reads the handler from "eventId", not from "handler".
        const auto* handler = integer_arg(call.args, "eventId");
        if (!event || !handler) return call.reply->reject("invalid args for command plugin:event|unlisten");
        // A gone window still gets a successful reply: there is nothing left to remove.
        if (WebWindow* window = window_of(call))
            window->remove_listener(event->get<std::string>(), handler->get<std::int64_t>());
        call.reply->resolve("null");
    };
    commands_["plugin:window|hide"] = [=](PluginCall call) {
        WebWindow* window = window_of(call);
        if (!window) return call.reply->reject(std::string(window_not_found));
        window->hide();
        call.reply->resolve("null");
    };
    commands_["plugin:window|start_dragging"] = [=](PluginCall call) {
        WebWindow* window = window_of(call);
        if (!window) return call.reply->reject(std::string(window_not_found));
        QWindow* handle = window->windowHandle();
        // Needs a window manager that moves windows on request (_NET_WM_MOVERESIZE).
        if (!handle || !handle->startSystemMove())
            return call.reply->reject("the window manager cannot move this window");
        call.reply->resolve("null");
    };
    // The version is sent as a JSON string.
    commands_["plugin:app|version"] = [this](PluginCall call) { call.reply->resolve(json_quoted(config_.version)); };
    commands_["plugin:process|restart"] = [this](PluginCall call) {
        // On success the exit has already been requested, so this reply may be the page's last.
        if (auto restarted = restart(); !restarted) return call.reply->reject(restarted.error());
        call.reply->resolve("null");
    };
}

}  // namespace quillane::framework::qt

namespace quillane::framework {

// ---- AppBuilder ---------------------------------------------------------

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventListener listener) {
    window_events_ = std::move(listener);
    return *this;
}

Result<int> AppBuilder::run(int argc, char** argv, AppConfig config, RunEventCallback on_run_event) {
    using namespace qt;
    // Checked before any Qt object exists, so a root user gets our message rather than the web
    // engine's.
    if (auto sandbox = check_sandbox_for_root(argc, argv); !sandbox) return Error{sandbox.error()};
    // One renderer process for all our pages (Chromium otherwise starts one per page).
    add_chromium_flag("--renderer-process-limit=1");
    // The scheme and the context-sharing attribute have to be set before the QApplication is
    // constructed.
    register_page_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Both constructors set environment variables for the QApplication to read; made() removes
    // them afterwards.
    SoftwareCompositing compositing;
    XwaylandPlatform platform;
    QApplication application(argc, argv);
    compositing.made();
    platform.made();
    // Closing the last window leaves the loop running, so the program can live on, for example in
    // its tray.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(config.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(config.version));
    // The identifier is given as the desktop file name.
    QGuiApplication::setDesktopFileName(QString::fromStdString(config.identifier));

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    auto shell = std::make_unique<QtShell>(std::move(args), std::move(config), std::move(state_), std::move(invoke_),
                                           std::move(window_events_));
    std::optional<Error> fatal;
    // Every path out of run goes through finish: the Exit event, then teardown, then the shell is
    // destroyed before run returns; a fatal error takes precedence over the code.
    const auto finish = [&](int code) -> Result<int> {
        if (on_run_event) on_run_event(*shell, RunEvent::Exit);
        shell->teardown(plugins_);
        shell.reset();
        if (fatal) return *fatal;
        return code;
    };

    if (auto built = shell->build_plugins(plugins_); !built) {
        fatal = Error{built.error()};
        return finish(1);
    }
    // A plugin that asked to exit while being built ends the run before any window is made.
    if (shell->exit_requested()) return finish(shell->exit_code());
    shell->apply_window_icon();
    shell->start_running();

    // Runs on the first turn of the loop, once exec has started.
    QTimer::singleShot(0, &application, [&] {
        if (auto made = shell->create_declared_windows(); !made) {
            fatal = Error{made.error()};
            QCoreApplication::exit(1);
            return;
        }
        if (on_run_event) on_run_event(*shell, RunEvent::Ready);
        if (setup_) {
            // Pre-set to a failure, so done never stays unassigned if setup_ throws.
            Status done = fail("setup threw");
            try {
                done = setup_(*shell);
            } catch (const std::exception& e) {
                done = fail(std::string("setup threw: ") + e.what());
            }
            if (!done) {
                fatal = Error{done.error()};
                QCoreApplication::exit(1);
                return;
            }
        }
        // The web engine starts when a window is first shown (or made at run
        // time): a program started hidden has no profile and no page.
    });
    const int code = QApplication::exec();
    // A fatal error gives 1; otherwise a requested exit code wins over the loop's own.
    return finish(fatal ? 1 : shell->exit_requested() ? shell->exit_code() : code);
}

}  // namespace quillane::framework

namespace quillane::framework::qt::testing {

// The cast assumes the Shell given is a QtShell.
QWebEngineView* view(Shell& shell, std::string_view label) { return static_cast<QtShell&>(shell).find(label); }

bool has_page(Shell& shell, std::string_view label) {
    const WebWindow* window = static_cast<QtShell&>(shell).find(label);
    // True only for a window that exists and already has a page.
    return window && window->web_page();
}

std::vector<Tray> trays(Shell& shell) {
    std::vector<Tray> out;
    for (const auto& tray : static_cast<QtShell&>(shell).tray_icons()) out.push_back(Tray{tray->icon(), tray->menu()});
    return out;
}

}  // namespace quillane::framework::qt::testing
