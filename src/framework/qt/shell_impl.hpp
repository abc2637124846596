#pragma once
// The Qt implementation of framework::Shell (internal to quillane_qt_shell).
//
// Ownership: AppBuilder::run owns the QApplication and one QtShell; QtShell
// owns the runtime, the event hub, the web profile, the windows (by label),
// the tray icons and the plugins' command table. Teardown after the loop:
// runtime workers joined first (nothing emits or replies from a worker any
// more), then plugins stopped, then windows deleted, then the profile.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/qt/event_hub.hpp"
#include "framework/shell.hpp"

class QWebChannel;
class QWebEngineScript;
class QWebEngineProfile;

namespace quillane::framework::qt {

class QtShell;
class TrayIcon;
class PageSchemeHandler;

// Runs f on the main thread: at once when called there, else queued (FIFO
// with every other queued call).
void on_main_thread(std::function<void()> f);

// The object a page reaches through qt.webChannelTransport.
class PageBridge : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(QObject* parent) : QObject(parent) {}
    Q_INVOKABLE void post(const QString& text);
    std::function<void(const QString&)> on_post;
Q_SIGNALS:
    void message(const QString& text);
};

class WebPage : public QWebEnginePage {
    Q_OBJECT
public:
    WebPage(QWebEngineProfile* profile, QUrl origin, QObject* parent);
    // Whether the page now shows a document of the page origin.
    bool is_local() const;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    QUrl origin_;
};

class WebWindow : public QWebEngineView {
    Q_OBJECT
public:
    WebWindow(QtShell& shell, const WindowConfig& config, bool declared, QWebEngineProfile* profile, QUrl url,
              QUrl origin);
    ~WebWindow() override;

    const std::string& label() const { return config_.label; }
    WebPage* web_page() const { return page_; }  // null until attached
    // Makes the window's page in profile and loads it; once.
    void attach(QWebEngineProfile* profile);

    // The page's answer for invoke `id`; counts as in progress until answered.
    std::shared_ptr<Reply> make_reply(std::int64_t id);
    ChannelSender channel_sender();
    // Page listeners, dropped at every new document.
    void add_listener(std::string event, std::int64_t handler);
    void remove_listener(const std::string& event, std::int64_t handler);
    void deliver_event(const std::string& name, const std::string& payload_json);
    // To one listener of the current document.
    void deliver_to(const std::string& name, std::int64_t handler, const std::string& payload_json);
    bool listens(std::string_view event) const { return listeners_.contains(event); }
    void send(const std::string& message);

    bool in_progress() const { return pending_->load() > 0; }
    void restore_page();  // Discarded/Frozen → Active, before a show
    void focus();         // raises and activates
    void bring_up();      // shows, out of the minimised state too, raised and activated
    void shutting_down() { shutting_down_ = true; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    void arm_discard();
    // The document is gone (discarded): its listeners, replies and channels with it.
    void forget_document();
    void install_bridge();
    void try_discard();

    QtShell& shell_;
    WindowConfig config_;
    bool declared_;
    WebPage* page_;
    QWebChannel* channel_;
    PageBridge* bridge_;
    QTimer discard_timer_;
    QUrl url_;
    QUrl origin_;
    // The current document's number, shared with replies and channel senders
    // on other threads; 0 once the window is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> live_generation_;
    std::uint64_t generation_ = 1;
    std::shared_ptr<std::atomic<int>> pending_;
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
    bool shutting_down_ = false;
};

class QtShell final : public Shell {
public:
    QtShell(std::vector<std::string> args, AppConfig config, std::map<std::type_index, std::shared_ptr<void>> state,
            InvokeHandler invoke, AppBuilder::WindowEventListener window_events);
    ~QtShell() override;

    // Shell
    const std::vector<std::string>& args() const override { return args_; }
    Runtime& runtime() override { return *runtime_; }
    std::shared_ptr<EventSink> events() override { return hub_; }
    Status emit_to(std::string_view label, std::string_view name, std::string payload_json) override;
    std::uint64_t listen(std::string name, EventListener listener) override;
    void unlisten(std::uint64_t id) override;
    std::shared_ptr<Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    Status add_tray(TrayConfig config) override;
    Status notify(std::string_view title, std::string_view body) override;
    void register_command(std::string key, PluginCommand handler) override;
    void set_discard_veto(std::function<bool()> in_progress) override;
    std::optional<std::filesystem::path> config_dir() const override;
    void exit(int code) override;
    Status restart() override;

    // For AppBuilder::run.
    Status build_plugins(std::vector<std::unique_ptr<Plugin>>& plugins);
    void start_running() { running_ = true; }
    void apply_window_icon();
    Status create_declared_windows();
    bool exit_requested() const { return exit_code_.has_value(); }
    int exit_code() const { return exit_code_.value_or(0); }
    void teardown(std::vector<std::unique_ptr<Plugin>>& plugins);

    // For the windows.
    const AppConfig& config() const { return config_; }
    void on_page_message(WebWindow& window, const QString& text);
    void on_window_event(WebWindow& window, WindowEvent& event);
    void on_window_destroyed(WebWindow& window);
    bool discard_vetoed();
    // The web engine's profile, made on first use: at the first show of a
    // window or the first window made at run time.
    Status ensure_profile();
    // Gives the window its page (and starts the web engine if need be).
    Status attach_page(WebWindow& window);
    // A page has started listening to event: it gets the kept payload.
    void replay_late_event(WebWindow& window, const std::string& event, std::int64_t handler);
    void on_window_shown(WebWindow& window);
    WebWindow* find(std::string_view label) const;
    std::vector<WebWindow*> all_windows() const;
    QWebEngineProfile* profile() const { return profile_; }
    const QWebEngineScript& bridge_script() const;
    const std::vector<std::unique_ptr<TrayIcon>>& tray_icons() const { return trays_; }

private:
    Result<WebWindow*> make_window(const WindowConfig& config, bool declared);
    Status create_profile();
    void deliver(const std::string* label, const std::string& name, const std::string& payload,
                 std::optional<std::uint64_t> epoch);
    void keep_late_event(const std::string& name, const std::string& payload, std::optional<std::uint64_t> epoch);
    void withdraw_late_event(const std::string& name, std::optional<std::uint64_t> before);
    const LateEvent* late_event(std::string_view name) const;
    void register_own_commands();

    std::vector<std::string> args_;
    std::string executable_;
    AppConfig config_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    InvokeHandler invoke_;
    AppBuilder::WindowEventListener window_events_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<EventHub> hub_;
    std::map<std::string, PluginCommand, std::less<>> commands_;
    std::function<bool()> discard_veto_;
    bool running_ = false;
    QWebEngineProfile* profile_ = nullptr;
    PageSchemeHandler* scheme_handler_ = nullptr;
    std::unique_ptr<QWebEngineScript> bridge_script_;
    std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
    // Labels of live windows, for emit_to from any thread.
    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
    std::vector<std::unique_ptr<TrayIcon>> trays_;
    // The kept payloads of late events, by name (main thread).
    struct KeptEvent {
        std::string payload;
        std::optional<std::uint64_t> epoch;
    };
    std::map<std::string, KeptEvent, std::less<>> kept_events_;
    // Per event, the epoch before which its emits no longer hold (main thread).
    std::map<std::string, std::uint64_t, std::less<>> epoch_floors_;
    std::optional<int> exit_code_;
    std::size_t plugins_built_ = 0;

protected:
    std::shared_ptr<void> state_of(std::type_index type) const override;
};

}  // namespace quillane::framework::qt
