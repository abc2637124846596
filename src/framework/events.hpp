#pragma once
// Events to the web pages: a name ("sync://status", "auth://deep-link", …)
// and a JSON payload, delivered to every page of the application.
//
// Contract:
// - emit may be called from any thread (the framework marshals to the thread
//   its pages live on) and never waits for a page.
// - Listeners inside the program may run synchronously in the emit, on the
//   emitting thread: never emit while holding the AppState lock.
// - The payload is JSON text. Records are serialised by their own writers so
//   that their fields keep declaration order (a generic json::Value would sort
//   the keys); events without payload carry "null".
// - A failed emit returns an error text; every caller in the program ignores
//   it (the event is simply lost).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quillane::framework {

class EventSink {
public:
    virtual ~EventSink() = default;

    // payload_json must be one complete JSON value.
    virtual Status emit_json(std::string_view name, std::string payload_json) = 0;

    // A generic value, written compactly with keys in ascending byte order.
    Status emit(std::string_view name, const json::Value& payload);
    // An event without payload.
    Status emit(std::string_view name, std::nullptr_t);

    // A standing event (AppConfig::late_events) that holds no more: pages
    // that load from now on do not get its last payload. Any thread; in
    // order with the emits of the calling thread.
    virtual void withdraw(std::string_view name) { (void)name; }

    // Epochs: a counter that only grows (the sync engine's session
    // generation). A standing event emitted for one epoch and a withdraw for
    // a later one can be on their way from two threads at once; the shell
    // sorts them where the event is kept, so the emit never outlives the
    // withdraw whichever reaches it first.

    // An emit that belongs to `epoch`: dropped (neither kept nor delivered)
    // when a withdraw_before of a later epoch was made before it arrives.
    virtual Status emit_json_at(std::string_view name, std::string payload_json, std::uint64_t epoch) {
        (void)epoch;
        return emit_json(name, std::move(payload_json));
    }

    // The payloads of every epoch before `epoch` hold no more: the kept one
    // goes, and so does one still on its way. Any thread.
    virtual void withdraw_before(std::string_view name, std::uint64_t epoch) {
        (void)epoch;
        withdraw(name);
    }
};

// Drops every event; for programs and tests that have no pages.
class NullEventSink final : public EventSink {
public:
    Status emit_json(std::string_view, std::string) override { return {}; }
};

}  // namespace quillane::framework
