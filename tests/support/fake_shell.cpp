/*
 * Implements the test shell's windows, events and services. FakeWindow counts show, hide and focus
 * calls and refuses each of them once it is closed. FakeShell keeps windows by label and listeners
 * by rising id, and sends every emission through its Sink, which records into `recorded` first and
 * then calls the matching listeners at once. create_window can fail on demand or on a taken label,
 * and it logs only its successes. Tests can also place hidden windows directly or destroy them.
 */
#include "fake_shell.hpp"

namespace quillane::testing {

Status FakeWindow::show() {
    // A closed window still exists for anyone holding it, but every action fails as for an unknown
    // window, and no counter moves.
    if (closed) return fail("window not found");
    ++shows;
    visible_ = true;
    return {};
}
Status FakeWindow::hide() {
    if (closed) return fail("window not found");
    ++hides;
    visible_ = false;
    return {};
}
Status FakeWindow::set_focus() {
    if (closed) return fail("window not found");
    ++focuses;
    return {};
}
Status FakeWindow::close() {
    // close never fails, even when repeated, and it leaves the window in the shell's map, so
    // get_window still finds it; only destroy_window removes it.
    closed = true;
    visible_ = false;
    return {};
}

// Records every event, then runs the program's listeners of its name inside
// the emission, as the shell does.
class FakeShell::Sink final : public framework::EventSink {
public:
    explicit Sink(FakeShell& shell) : shell_(shell) {}
    Status emit_json(std::string_view name, std::string payload_json) override {
        // Recording comes first, so a listener that inspects `recorded` already sees this event.
        // The recording's status is returned while the listeners run anyway, so under fail_emits
        // the emit fails yet the listeners still fire.
        Status recorded = shell_.recorded->emit_json(name, payload_json);
        run_listeners(name, payload_json);
        return recorded;
    }
    Status emit_json_at(std::string_view name, std::string payload_json, std::uint64_t epoch) override {
        Status recorded = shell_.recorded->emit_json_at(name, payload_json, epoch);
        run_listeners(name, payload_json);
        return recorded;
    }
    // Withdrawals reach the recording only; no listener is told.
    void withdraw(std::string_view name) override { shell_.recorded->withdraw(name); }
    void withdraw_before(std::string_view name, std::uint64_t epoch) override {
        shell_.recorded->withdraw_before(name, epoch);
    }

private:
    void run_listeners(std::string_view name, const std::string& payload_json) {
        // Matching listeners are copied out before any of them runs, so a listener may call listen
        // or unlisten without breaking this loop. One added during the emission misses it, and one
        // removed during it still runs. They run in id order, which is registration order.
        std::vector<framework::EventListener> listeners;
        for (const auto& [id, entry] : shell_.listeners_)
            if (entry.first == name) listeners.push_back(entry.second);
        for (const auto& listener : listeners) listener(payload_json);
    }

    FakeShell& shell_;
};

FakeShell::FakeShell(std::vector<std::string> args)
    : args_(std::move(args)), runtime_(std::make_unique<framework::Runtime>(1)), sink_(std::make_shared<Sink>(*this)) {}

// Shutdown runs in the destructor body, before any member is destroyed, so work that ends during
// it can still reach the windows, listeners and sink.
FakeShell::~FakeShell() { runtime_->shutdown(); }

std::shared_ptr<framework::EventSink> FakeShell::events() { return sink_; }

Status FakeShell::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
    // Only the label's existence is checked. The event then reaches every listener of the name,
    // not just that window's.
    if (!windows_.contains(label)) return fail("window not found");
    return sink_->emit_json(name, std::move(payload_json));
}

std::uint64_t FakeShell::listen(std::string name, framework::EventListener listener) {
    // Ids start at 1 and only grow, so an id is not reused after unlisten. An unknown id passed to
    // unlisten is ignored.
    listeners_[next_listener_] = {std::move(name), std::move(listener)};
    return next_listener_++;
}

void FakeShell::unlisten(std::uint64_t id) { listeners_.erase(id); }

// Gives null for an unknown label.
std::shared_ptr<framework::Window> FakeShell::get_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakeShell::window(std::string_view label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<framework::Window>> FakeShell::create_window(const framework::WindowConfig& config) {
    // The forced failure takes precedence over a label clash, and a failed call records nothing in
    // `created`.
    if (window_failure) return fail(*window_failure);
    if (windows_.contains(config.label)) return fail("a window with label \"" + config.label + "\" already exists");
    auto window = std::make_shared<FakeWindow>(config);
    // Focus is applied only to a visible window. Visible with focus gives shows 1 and focuses 1;
    // hidden with focus leaves both at 0.
    if (config.visible) {
        (void)window->show();
        if (config.focus) (void)window->set_focus();
    }
    windows_.emplace(config.label, window);
    created.push_back(config);
    return std::shared_ptr<framework::Window>(window);
}

// Unlike create_window, this replaces any window with the same label, calls no show, and adds
// nothing to `created`.
std::shared_ptr<FakeWindow> FakeShell::declare_window(std::string label) {
    framework::WindowConfig config;
    config.label = label;
    config.visible = false;
    auto window = std::make_shared<FakeWindow>(config);
    windows_[std::move(label)] = window;
    return window;
}

void FakeShell::destroy_window(std::string_view label) {
    if (auto it = windows_.find(label); it != windows_.end()) {
        (void)it->second->close();
        windows_.erase(it);
    }
}

Status FakeShell::add_tray(framework::TrayConfig config) {
    // A failing add_tray adds nothing to `trays`; notify behaves the same way with
    // `notifications`.
    if (tray_failure) return fail(*tray_failure);
    trays.push_back(std::move(config));
    return {};
}

Status FakeShell::notify(std::string_view title, std::string_view body) {
    if (notify_failure) return fail(*notify_failure);
    notifications.emplace_back(title, body);
    return {};
}

void FakeShell::register_command(std::string key, framework::PluginCommand handler) {
    // A second registration under the same key replaces the handler.
    commands[std::move(key)] = std::move(handler);
}

std::shared_ptr<void> FakeShell::state_of(std::type_index type) const {
    const auto it = state_.find(type);
    // Gives null for a type never passed to manage; managing the same T again replaces the value.
    return it == state_.end() ? nullptr : it->second;
}

}  // namespace quillane::testing
