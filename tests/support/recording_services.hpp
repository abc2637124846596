#pragma once
// Recording doubles of the desktop services: global shortcuts, the
// start-at-login entry and the URL opener. Thread-safe; each can be told to
// fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/services.hpp"
#include "platform/url_opener.hpp"

namespace quillane::testing {

// Keeps a set of registered shortcuts like the real service: registering one
// twice or unregistering one that is not registered fails and changes nothing.
class RecordingShortcuts final : public framework::GlobalShortcuts {
public:
    struct Call {
        enum class Kind { register_shortcut, unregister_shortcut } kind;
        framework::Shortcut shortcut;
        bool succeeded;
    };

    Status register_shortcut(const framework::Shortcut& shortcut) override;
    Status unregister_shortcut(const framework::Shortcut& shortcut) override;

    std::vector<framework::Shortcut> registered() const;
    bool is_registered(const framework::Shortcut& shortcut) const;
    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<framework::Shortcut> registered_;
    std::vector<Call> calls_;
};

// An entry that is on or off; fail_with makes every later call fail with the
// text until it is cleared with nullopt.
class RecordingAutostart final : public framework::Autostart {
public:
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;

    void fail_with(std::optional<std::string> error);
    void set_enabled(bool on);
    bool enabled() const;
    int calls() const;

private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    std::optional<std::string> error_;
    int calls_ = 0;
};

// Records every URL it is given; fail_with makes open fail with the text.
class RecordingUrlOpener final : public platform::UrlOpener {
public:
    Status open(std::string_view url, platform::OpenFailed on_failed = {}) override;  // on_failed is never called

    void fail_with(std::optional<std::string> error);
    std::vector<std::string> opened() const;  // the successful ones
    int calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::optional<std::string> error_;
    int calls_ = 0;
};

}  // namespace quillane::testing
