#pragma once
// The desktop shell: what the program gets of the framework's windows, pages,
// command bridge, events, tray, notifications and process, and the builder
// that starts it all. No Qt here; the implementation is src/framework/qt/
// (library quillane_qt_shell).
//
// Threads: unless a member says otherwise, call it on the main thread (the
// thread that called AppBuilder::run, which runs the event loop), and every
// callback given here is called there. The shell holds no lock of its own
// while it calls a callback, so callbacks may take AppState's lock (but must
// not emit while holding it: listeners run inside the emit).
//
// Failures are texts (Status/Result): window operations fail only when the
// window is gone; nothing here throws.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "framework/events.hpp"
#include "framework/runtime.hpp"

namespace quillane::framework {

// ---- Pages --------------------------------------------------------------

// The page origin is quillane://app; a window's url is a path of the page
// table ("index.html"). Development builds (QUILLANE_DEV_PAGES) load the
// pages from AppConfig::dev_url instead, and that origin counts as local.
inline constexpr std::string_view page_scheme = "quillane";
inline constexpr std::string_view page_host = "app";

// One file as the page table serves it.
struct ServedPage {
    std::string path;          // the table path that answered ("/index.html" for a fall-back)
    std::string mime;          // "text/html", "text/javascript", …
    std::string body;          // the file's bytes
    bool is_document = false;  // HTML: served with the page's content-security policy
};

struct PageSource {
    // Request path ("/", "/index.html", "/assets/x.js") → the file, or
    // nothing (answered as not found). Called on the main thread per request.
    std::function<std::optional<ServedPage>(std::string_view request_path)> serve;
    // The whole content-security policy of a document, by its table path.
    std::function<std::string(std::string_view page_path)> policy;
};

// ---- Commands -----------------------------------------------------------

// The page's end of one call. Thread-safe: resolve or reject from any thread;
// the first answer wins and later ones are dropped. The shell delivers the
// answer on the main thread; an answer for a page that has since reloaded or
// closed is dropped. Never blocks.
class Reply {
public:
    using Sender = std::function<void(bool ok, std::string json_or_error)>;
    explicit Reply(Sender sender);
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // json_value: one complete JSON value ("null" for nothing), sent as written.
    void resolve(std::string json_value);
    // The page's promise rejects with this text (as a JSON string).
    void reject(std::string error_text);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The program's own commands (names without "plugin:"), from local pages
// only. Returns whether the command exists; when it does not, the bridge
// replies "Command <name> not found" and the handler must not have touched
// the reply. Main thread.
using InvokeHandler = std::function<bool(std::string_view label, std::string_view command, json::Value args,
                                         std::shared_ptr<Reply> reply)>;

// Whether a page may call a "plugin:" command: by window label, whether the
// page is of our origin, and the full name. refusal is the reply text when
// not allowed. Main thread.
struct CallDecision {
    bool allowed = false;
    std::string refusal;
};
using CapabilityCheck = std::function<CallDecision(std::string_view label, bool local_page, std::string_view command)>;

// Sends one message on a channel that the page passed as {"__channel__": n}
// in the call's arguments. Any thread; fails once the page has gone.
using ChannelSender = std::function<Status(std::int64_t channel, std::string message_json)>;

struct PluginCall {
    std::string label;  // the calling page's window
    json::Value args;   // the named arguments (an object)
    std::shared_ptr<Reply> reply;
    ChannelSender channel;
};
// The handler of one granted "plugin:" key ("plugin:updater|check"). Main
// thread; it may keep the reply and answer later from anywhere.
using PluginCommand = std::function<void(PluginCall call)>;

// ---- Windows ------------------------------------------------------------

// Sizes are logical pixels of the inner (page) area.
struct WindowConfig {
    std::string label;
    std::string url;  // a page-table path: "index.html"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool centered = false;
    bool focus = true;          // takes the focus when shown
    bool skip_taskbar = false;  // listed in the taskbar unless set
};

// A window by label. A handle outlives its window harmlessly: once the
// window is closed every operation fails with "window not found".
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Also restores a discarded page, and a minimised window, raised and activated.
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;  // raises and activates
    virtual Status close() = 0;      // a close request, as from the title bar
    virtual bool is_visible() const = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Blurred, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
    // For CloseRequested: keeps the window alive (the listener hides it).
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

// Emitted to a window's own page each time the window gains the focus (payload null).
inline constexpr std::string_view window_focus_event = "window://focus";

// ---- Tray ---------------------------------------------------------------

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayConfig {
    std::vector<unsigned char> rgba;  // rows from the top, 4 bytes a pixel
    int width = 0;
    int height = 0;
    bool icon_as_template = false;  // monochrome: only the alpha carries the shape
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    std::optional<std::string> tooltip;
    std::function<void(const TrayEvent&)> on_tray_event;
    std::function<void(std::string_view item_id)> on_menu_event;
};

// ---- The running shell --------------------------------------------------

using EventListener = std::function<void(std::string_view payload_json)>;

class Shell {
public:
    virtual ~Shell() = default;

    // The process's arguments, program path first. Any thread.
    virtual const std::vector<std::string>& args() const = 0;
    // The async runtime; its workers run from before setup until after the loop. Any thread.
    virtual Runtime& runtime() = 0;
    // Events to every page and every listener. Any thread.
    virtual std::shared_ptr<EventSink> events() = 0;
    // An event to one window's page (and to every listener). Any thread;
    // fails when no window has the label.
    virtual Status emit_to(std::string_view label, std::string_view name, std::string payload_json) = 0;
    // A listener inside the program for events emitted to any target. It runs
    // synchronously inside the emit, on the emitting thread. Any thread.
    virtual std::uint64_t listen(std::string name, EventListener listener) = 0;
    virtual void unlisten(std::uint64_t id) = 0;

    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    // A window at run time; the error text says why it could not be made
    // (the label is taken, the url is not a page path, …).
    virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;

    // Installs a tray icon that lives until the process ends.
    virtual Status add_tray(TrayConfig config) = 0;
    // A desktop notification; the error text of the notification service on
    // failure. Any thread; waits at most a few seconds for the service.
    virtual Status notify(std::string_view title, std::string_view body) = 0;

    // A handler for a granted "plugin:" key; a later one replaces it.
    virtual void register_command(std::string key, PluginCommand handler) = 0;
    // Asked before the hidden main page is discarded: true means something
    // is in progress on it (a sign-in waiting for its code), so it stays.
    // The page itself cannot claim this; an unanswered call of the page
    // counts as in progress too.
    virtual void set_discard_veto(std::function<bool()> in_progress) = 0;

    // The per-user configuration folder ($XDG_CONFIG_HOME/<identifier>).
    virtual std::optional<std::filesystem::path> config_dir() const = 0;

    // Ends the event loop; run returns the code. Any thread.
    virtual void exit(int code) = 0;
    // Starts the same executable with the same arguments, detached, then
    // exits with 0; an error text when the new process cannot be started. Any thread.
    virtual Status restart() = 0;

    // Managed state registered with AppBuilder::manage; null when absent. Any thread.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_of(std::type_index(typeid(T))));
    }

protected:
    virtual std::shared_ptr<void> state_of(std::type_index type) const = 0;
};

// A framework service (single instance, deep links, updater, …). Built once,
// in registration order, after the Qt application exists and before any
// window; it may end the start early with shell.exit(code).
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual Status build(Shell& shell) = 0;
    // After the loop (or after an early end), last built first, with the
    // windows still alive; only for plugins whose build succeeded.
    virtual void stop() {}
};

// ---- Building and running -----------------------------------------------

// A window's page is made when the window is first shown and is discarded a
// while after it is hidden, so a page may load long after an event it would
// have shown. The framework keeps the last payload of these events (emitted
// to every page) and gives it to a page's listener that comes later.
enum class LateDelivery {
    // Stands until EventSink::withdraw: every later listener gets it.
    Standing,
    // Kept until a page has had it while its window was shown: delivered to
    // a listener of a shown window, or to a page whose window is then shown.
    Unseen,
};

struct LateEvent {
    std::string name;
    LateDelivery delivery = LateDelivery::Standing;
};

struct AppConfig {
    std::string product_name;
    std::string version;                // "plugin:app|version"
    std::string identifier;             // names the configuration folder
    std::string icon_name;              // the program's icon in the desktop's icon theme (notifications)
    std::vector<WindowConfig> windows;  // created hidden or shown before setup
    PageSource pages;
    CapabilityCheck capability;
    std::vector<unsigned char> window_icon_rgba;  // every window's icon
    int window_icon_width = 0;
    int window_icon_height = 0;
    std::string dev_url;  // the pages' development server (QUILLANE_DEV_PAGES builds)
    // A declared window's page that stays hidden this long, with nothing in
    // progress on it, is discarded (freed); showing it again reloads it.
    std::optional<std::chrono::milliseconds> discard_delay = std::chrono::minutes(1);
    // Events to every page that a page made or reloaded later must still get.
    std::vector<LateEvent> late_events;
};

enum class RunEvent { Ready, Exit };

class AppBuilder {
public:
    using SetupHook = std::function<Status(Shell&)>;
    using WindowEventListener = std::function<void(Shell&, Window&, WindowEvent&)>;
    using RunEventCallback = std::function<void(Shell&, RunEvent)>;

    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> value) {
        state_[std::type_index(typeid(T))] = std::move(value);
        return *this;
    }
    AppBuilder& invoke_handler(InvokeHandler handler);
    // Called once on the main thread when the loop has started and the
    // declared windows exist; an error ends the program (run returns it).
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventListener listener);

    // Builds the application and runs its event loop on the calling thread
    // (the process's main thread). Returns the exit code given to exit(), or
    // an error: the application could not be built, a declared window could
    // not be made, or setup failed. Once per process.
    Result<int> run(int argc, char** argv, AppConfig config, RunEventCallback on_run_event = {});

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    InvokeHandler invoke_;
    SetupHook setup_;
    WindowEventListener window_events_;
};

}  // namespace quillane::framework
