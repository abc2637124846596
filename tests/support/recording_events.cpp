/*
 * Records emitted events in a mutex-guarded list and wakes waiters after each successful record.
 * Withdrawals remove nothing: each logs its name with the number of events recorded so far, so
 * tests can check order. Every query copies under the lock, and clear resets the records and
 * counters but leaves the failure switch as it is.
 */
#include "recording_events.hpp"

#include <stdexcept>

namespace quillane::testing {

json::Value RecordedEvent::value() const {
    auto parsed = json::parse_text(payload);
    if (!parsed) throw std::runtime_error("event " + name + " carries invalid JSON: " + parsed.error());
    return std::move(parsed).value();
}

Status RecordingEvents::emit_json(std::string_view name, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so failed emits still add to attempts.
        ++attempts_;
        if (fail_) return fail("emit failed (test)");
        // A plain emit has no epoch, which sets it apart from emit_json_at.
        events_.push_back(RecordedEvent{std::string(name), std::move(payload_json), std::nullopt});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once. Failed
    // emits return earlier and wake no one.
    changed_.notify_all();
    return {};
}

Status RecordingEvents::emit_json_at(std::string_view name, std::string payload_json, std::uint64_t epoch) {
    {
        std::lock_guard lock(mutex_);
        ++attempts_;
        if (fail_) return fail("emit failed (test)");
        events_.push_back(RecordedEvent{std::string(name), std::move(payload_json), epoch});
    }
    changed_.notify_all();
    return {};
}

void RecordingEvents::fail_emits(bool on) {
    std::lock_guard lock(mutex_);
    fail_ = on;
}

std::vector<RecordedEvent> RecordingEvents::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingEvents::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<std::string> RecordingEvents::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
}

std::size_t RecordingEvents::count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n;
}

void RecordingEvents::withdraw(std::string_view name) {
    std::lock_guard lock(mutex_);
    // After 3 recorded events, withdraw("x") logs ("x", 3).
    withdrawals_.emplace_back(std::string(name), events_.size());
}

void RecordingEvents::withdraw_before(std::string_view name, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    // withdraw_before shows up in both lists.
    withdrawals_.emplace_back(std::string(name), events_.size());
    epoch_withdrawals_.emplace_back(std::string(name), epoch);
}

std::vector<std::pair<std::string, std::uint64_t>> RecordingEvents::epoch_withdrawals() const {
    std::lock_guard lock(mutex_);
    return epoch_withdrawals_;
}

std::vector<std::pair<std::string, std::size_t>> RecordingEvents::withdrawals() const {
    std::lock_guard lock(mutex_);
    return withdrawals_;
}

std::size_t RecordingEvents::attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

void RecordingEvents::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    withdrawals_.clear();
    epoch_withdrawals_.clear();
    // fail_ is kept, so a failure mode survives the clear.
    attempts_ = 0;
}

std::optional<RecordedEvent> RecordingEvents::wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                                       std::size_t occurrence) const {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    // The predicate is checked before the first wait, so an event already recorded returns at
    // once; it rescans the whole list on each wake. Because seen is raised before the comparison,
    // an occurrence of 0 never matches, so the call waits out the timeout and gives nothing.
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_) {
            if (e.name == name && ++seen == occurrence) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool RecordingEvents::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns whether the count was reached by the deadline.
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

}  // namespace quillane::testing
