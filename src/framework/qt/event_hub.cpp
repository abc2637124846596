/*
 * Routes each event two ways: to the program's own listeners, kept by id in a map under a mutex,
 * and to the pages through the delivery and withdrawal callbacks handed to on_main_thread.
 * dispatch copies the matching listeners out under the lock and calls them unlocked, then queues
 * the page side; withdrawals take the same path so they keep their order among emits. Every queued
 * call holds the shared pages_open_ flag and reads it when it runs, so close_pages also stops
 * calls queued before it.
 */
#include "framework/qt/event_hub.hpp"

#include <vector>

#include "framework/qt/shell_impl.hpp"

namespace quillane::framework::qt {

Status EventHub::emit_json(std::string_view name, std::string payload_json) {
    dispatch(std::nullopt, name, std::move(payload_json));
    return {};
}

Status EventHub::emit_json_at(std::string_view name, std::string payload_json, std::uint64_t epoch) {
    dispatch(std::nullopt, name, std::move(payload_json), epoch);
    return {};
}

void EventHub::withdraw(std::string_view name) { queue_withdrawal(name, std::nullopt); }

void EventHub::withdraw_before(std::string_view name, std::uint64_t epoch) { queue_withdrawal(name, epoch); }

void EventHub::queue_withdrawal(std::string_view name, std::optional<std::uint64_t> before) {
    // Queued like the page side of an emit, so it keeps its place among them.
    on_main_thread([this, open = pages_open_, name = std::string(name), before] {
        if (open->load()) withdrawal_(name, before);
    });
}

void EventHub::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
    dispatch(std::string(label), name, std::move(payload_json));
}

std::uint64_t EventHub::listen(std::string name, EventListener listener) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    listeners_.emplace(id, Entry{std::move(name), std::make_shared<EventListener>(std::move(listener))});
    return id;
}

void EventHub::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void EventHub::close_pages() { pages_open_->store(false); }

void EventHub::dispatch(std::optional<std::string> label, std::string_view name, std::string payload,
                        std::optional<std::uint64_t> epoch) {
    std::vector<std::shared_ptr<EventListener>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : listeners_)
            if (entry.name == name) matching.push_back(entry.listener);
    }
    // Each listener is called through the shared_ptr copied above, so an unlisten during the call
    // does not destroy it mid-call.
    for (const auto& listener : matching) (*listener)(payload);

    // The payload is moved into the queued call only after every listener has used it.
    on_main_thread([this, open = pages_open_, label = std::move(label), name = std::string(name),
                    payload = std::move(payload), epoch] {
        if (open->load()) delivery_(label ? &*label : nullptr, name, payload, epoch);
    });
}

}  // namespace quillane::framework::qt
