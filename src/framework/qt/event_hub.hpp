#pragma once
// Events: listeners inside the program and delivery to the pages.
//
// - emit may be called from any thread. The program's listeners run first,
//   synchronously, on the emitting thread, with no lock held (a listener may
//   emit or unlisten). Then the event goes to the pages: at once on the main
//   thread, else through one queued call per event, so that the events of one
//   thread reach the pages in the order they were emitted.
// - A listener removed while an emit is running on another thread may still
//   get that one event.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/events.hpp"
#include "framework/shell.hpp"

namespace quillane::framework::qt {

class EventHub final : public EventSink {
public:
    // Called on the main thread for every event: to every page (label null)
    // or to the page of one window; with the epoch of an emit_json_at.
    using PageDelivery = std::function<void(const std::string* label, const std::string& name,
                                            const std::string& payload, std::optional<std::uint64_t> epoch)>;

    // Called on the main thread for every withdraw; with the epoch of a
    // withdraw_before.
    using Withdrawal = std::function<void(const std::string& name, std::optional<std::uint64_t> before)>;

    EventHub(PageDelivery delivery, Withdrawal withdrawal)
        : delivery_(std::move(delivery)), withdrawal_(std::move(withdrawal)) {}

    Status emit_json(std::string_view name, std::string payload_json) override;
    Status emit_json_at(std::string_view name, std::string payload_json, std::uint64_t epoch) override;
    void withdraw(std::string_view name) override;
    void withdraw_before(std::string_view name, std::uint64_t epoch) override;
    void emit_to(std::string_view label, std::string_view name, std::string payload_json);

    std::uint64_t listen(std::string name, EventListener listener);
    void unlisten(std::uint64_t id);

    // Stops page delivery (teardown); listeners still run.
    void close_pages();

private:
    void dispatch(std::optional<std::string> label, std::string_view name, std::string payload,
                  std::optional<std::uint64_t> epoch = std::nullopt);
    void queue_withdrawal(std::string_view name, std::optional<std::uint64_t> before);

    PageDelivery delivery_;
    Withdrawal withdrawal_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    struct Entry {
        std::string name;
        std::shared_ptr<EventListener> listener;
    };
    std::map<std::uint64_t, Entry> listeners_;
    std::shared_ptr<std::atomic<bool>> pages_open_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quillane::framework::qt
