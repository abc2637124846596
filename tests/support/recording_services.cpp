/*
 * Three recording doubles, each guarded by its own mutex. The shortcuts double keeps the
 * registered shortcuts in registration order and logs every call with its outcome, failed ones
 * included. The autostart and URL-opener doubles count every call, then check an injected error
 * before changing or recording anything.
 */
#include "recording_services.hpp"

#include <algorithm>

namespace quillane::testing {

Status RecordingShortcuts::register_shortcut(const framework::Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    // Matching uses Shortcut's equality.
    const bool known = std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
    // The call is logged before the duplicate check returns, marked as not succeeded.
    calls_.push_back({Call::Kind::register_shortcut, shortcut, !known});
    if (known) return fail("shortcut already registered");
    registered_.push_back(shortcut);
    return {};
}

Status RecordingShortcuts::unregister_shortcut(const framework::Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(registered_.begin(), registered_.end(), shortcut);
    // An unknown shortcut is logged as a failed call, and the list is left unchanged.
    calls_.push_back({Call::Kind::unregister_shortcut, shortcut, it != registered_.end()});
    if (it == registered_.end()) return fail("shortcut not registered");
    // Erasing keeps the remaining shortcuts in order.
    registered_.erase(it);
    return {};
}

std::vector<framework::Shortcut> RecordingShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool RecordingShortcuts::is_registered(const framework::Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return std::find(registered_.begin(), registered_.end(), shortcut) != registered_.end();
}

std::vector<RecordingShortcuts::Call> RecordingShortcuts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Status RecordingAutostart::enable() {
    std::lock_guard lock(mutex_);
    ++calls_;
    // With an error set, enabled_ is left as it was; is_enabled is counted in calls too.
    if (error_) return fail(*error_);
    enabled_ = true;
    return {};
}

Status RecordingAutostart::disable() {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (error_) return fail(*error_);
    enabled_ = false;
    return {};
}

Result<bool> RecordingAutostart::is_enabled() {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (error_) return fail(*error_);
    return enabled_;
}

void RecordingAutostart::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

// Seeds the state without counting a call and without checking the error.
void RecordingAutostart::set_enabled(bool on) {
    std::lock_guard lock(mutex_);
    enabled_ = on;
}

bool RecordingAutostart::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

int RecordingAutostart::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

Status RecordingUrlOpener::open(std::string_view url, platform::OpenFailed) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // A failed open counts in calls but is missing from opened; on_failed is ignored.
    if (error_) return fail(*error_);
    opened_.emplace_back(url);
    return {};
}

void RecordingUrlOpener::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<std::string> RecordingUrlOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int RecordingUrlOpener::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace quillane::testing
