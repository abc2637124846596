#pragma once
// A framework::Shell of test doubles: windows that record what is done to
// them, a tray and notifications that record (and can be told to fail), a
// real async runtime, recording events whose emission runs the program's own
// listeners as the shell's does, and managed state given by the test.
// Main thread only, like the shell.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/shell.hpp"
#include "recording_events.hpp"

namespace quillane::testing {

class FakeWindow final : public framework::Window {
public:
    explicit FakeWindow(framework::WindowConfig config) : config_(std::move(config)) {}
    const std::string& label() const override { return config_.label; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status close() override;
    bool is_visible() const override { return visible_; }

    const framework::WindowConfig& config() const { return config_; }
    int shows = 0, hides = 0, focuses = 0;
    bool closed = false;

private:
    framework::WindowConfig config_;
    bool visible_ = false;
};

class FakeShell final : public framework::Shell {
public:
    explicit FakeShell(std::vector<std::string> args = {"quillane"});
    ~FakeShell() override;

    const std::vector<std::string>& args() const override { return args_; }
    framework::Runtime& runtime() override { return *runtime_; }
    std::shared_ptr<framework::EventSink> events() override;
    Status emit_to(std::string_view label, std::string_view name, std::string payload_json) override;
    std::uint64_t listen(std::string name, framework::EventListener listener) override;
    void unlisten(std::uint64_t id) override;
    std::shared_ptr<framework::Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config) override;
    Status add_tray(framework::TrayConfig config) override;
    Status notify(std::string_view title, std::string_view body) override;
    void register_command(std::string key, framework::PluginCommand handler) override;
    void set_discard_veto(std::function<bool()>) override {}
    std::optional<std::filesystem::path> config_dir() const override { return config_dir_; }
    void exit(int code) override { exit_codes.push_back(code); }
    Status restart() override { return fail("restart is not faked"); }

    template <class T>
    void manage(std::shared_ptr<T> value) {
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    // A declared window, as the framework makes it before setup (hidden).
    std::shared_ptr<FakeWindow> declare_window(std::string label);
    std::shared_ptr<FakeWindow> window(std::string_view label) const;
    // The window is closed by the system: it is gone, as after a close.
    void destroy_window(std::string_view label);

    std::optional<std::filesystem::path> config_dir_;
    std::shared_ptr<RecordingEvents> recorded = std::make_shared<RecordingEvents>();
    std::optional<std::string> tray_failure;    // add_tray fails with it
    std::optional<std::string> window_failure;  // create_window fails with it
    std::optional<std::string> notify_failure;
    std::vector<framework::TrayConfig> trays;
    std::vector<std::pair<std::string, std::string>> notifications;  // title, body
    std::vector<framework::WindowConfig> created;                    // create_window calls that succeeded
    std::vector<int> exit_codes;
    std::map<std::string, framework::PluginCommand> commands;

protected:
    std::shared_ptr<void> state_of(std::type_index type) const override;

private:
    class Sink;
    std::vector<std::string> args_;
    std::unique_ptr<framework::Runtime> runtime_;
    std::shared_ptr<Sink> sink_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::map<std::uint64_t, std::pair<std::string, framework::EventListener>> listeners_;
    std::uint64_t next_listener_ = 1;
};

}  // namespace quillane::testing
