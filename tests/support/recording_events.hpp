#pragma once
// An event sink that records every event, for tests: thread-safe, can be told
// to fail its emits, and can wait (with a deadline) for an event to arrive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/events.hpp"

namespace quillane::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;                 // JSON text, "null" for none
    std::optional<std::uint64_t> epoch;  // of an emit_json_at

    // The payload parsed by the program's strict reader; throws on invalid
    // JSON, which from the program is a bug worth seeing.
    json::Value value() const;
};

class RecordingEvents final : public framework::EventSink {
public:
    using framework::EventSink::emit;

    Status emit_json(std::string_view name, std::string payload_json) override;
    Status emit_json_at(std::string_view name, std::string payload_json, std::uint64_t epoch) override;
    void withdraw(std::string_view name) override;
    void withdraw_before(std::string_view name, std::uint64_t epoch) override;

    // Failed emits are still counted in attempts() but not recorded.
    void fail_emits(bool on);

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t count(std::string_view name) const;
    std::size_t attempts() const;
    // The withdrawn names in order, each with the number of events recorded before it.
    std::vector<std::pair<std::string, std::size_t>> withdrawals() const;
    // The names of withdraw_before calls in order, each with its epoch.
    std::vector<std::pair<std::string, std::uint64_t>> epoch_withdrawals() const;
    void clear();

    // Waits until at least `occurrence` events named `name` have been recorded
    // (counting every one since the start or the last clear) and returns that
    // one; nothing once the timeout has passed.
    std::optional<RecordedEvent> wait_for(std::string_view name, std::chrono::milliseconds timeout,
                                          std::size_t occurrence = 1) const;
    // Waits until at least n events of any name have been recorded.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<std::pair<std::string, std::size_t>> withdrawals_;
    std::vector<std::pair<std::string, std::uint64_t>> epoch_withdrawals_;
    std::size_t attempts_ = 0;
    bool fail_ = false;
};

}  // namespace quillane::testing
