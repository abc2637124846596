#pragma once
// An unbounded queue of texts with one receiving end and any number of
// sending ends: the sync connection's outgoing queue.
//
// Asio's concurrent_channel is bounded and drops buffered items on close, so
// this is a locked deque with a single wake-up slot instead.
//
// Contract:
// - Sending never waits and may happen from any thread. It fails (returns
//   false, the text is dropped) once the receiving end is gone.
// - The queue is closed when every sending end is gone AND every text queued
//   before that has been taken: texts are never lost by the last sender going.
// - Texts come out in the order they were sent (per queue, across senders).
// - Senders are copyable (a copy is another sending end of the same queue) and
//   compare equal exactly when they feed the same queue. A moved-from sender is
//   empty: it feeds nothing and sends fail.
// - The receiver is move-only and used from one task at a time. Like an I/O
//   object it has an executor: the strand of the task that waits on it
//   (`outgoing_queue(co_await asio::this_coro::executor)`). Wake-ups run there
//   whenever the waiting handler has no executor of its own, as is the case
//   for the operations of a parallel group; any other executor would complete
//   the wait on a second thread, racing with the task. (The same holds for an
//   asio channel in the same select: construct it with the task's executor.)
// - Waiting is cancellable, and a cancelled wait takes nothing out of the
//   queue.
// - Once closed, a queue stays closed: a sender can only be copied from a
//   live one.
// - No lock of this queue is held while user code runs (handlers are posted).
//
// Select pattern (see also tests/unit/runtime_test.cpp): wait with
// `async_wait_ready` inside a parallel group, then take the text with
// `try_receive` once the queue has won. `receive()` combines both for plain
// loops; do not put it under `operator||`, which throws away the result of an
// operation that completed while it was being cancelled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quillane::framework {

namespace detail {
struct TextQueueCore;
}

using ReadyHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class TextSender;
class TextReceiver;
struct OutgoingQueue;

// A new, empty queue with one sending and one receiving end whose waits
// complete on receiver_executor (see above):
// `auto [tx, rx] = outgoing_queue(co_await asio::this_coro::executor);`
OutgoingQueue outgoing_queue(boost::asio::any_io_executor receiver_executor);

class TextSender {
public:
    TextSender() = default;  // empty: sends fail
    TextSender(const TextSender& other);
    TextSender(TextSender&& other) noexcept;
    TextSender& operator=(const TextSender& other);
    TextSender& operator=(TextSender&& other) noexcept;
    ~TextSender();

    // Queues the text; false (and the text is dropped) when the receiving end
    // is gone or this sender is empty. Never blocks beyond a short lock.
    bool send(std::string text) const;

    // True while the receiving end exists.
    bool is_open() const;

    // Same queue: the test the session uses before clearing `ws_sender`.
    bool same_queue(const TextSender& other) const noexcept { return core_ && core_ == other.core_; }
    bool same_queue(const TextReceiver& receiver) const noexcept;
    friend bool operator==(const TextSender& a, const TextSender& b) noexcept { return a.core_ == b.core_; }

    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    friend class TextReceiver;
    friend OutgoingQueue outgoing_queue(boost::asio::any_io_executor);
    explicit TextSender(std::shared_ptr<detail::TextQueueCore> core);

    std::shared_ptr<detail::TextQueueCore> core_;
};

class TextReceiver {
public:
    using executor_type = boost::asio::any_io_executor;

    TextReceiver() = default;  // empty: always closed
    TextReceiver(TextReceiver&& other) noexcept;
    TextReceiver& operator=(TextReceiver&& other) noexcept;
    TextReceiver(const TextReceiver&) = delete;
    TextReceiver& operator=(const TextReceiver&) = delete;
    // Drops every queued text; later sends fail.
    ~TextReceiver();

    // A text is waiting, or the queue is closed.
    bool ready() const;
    // No sender is left and nothing is queued.
    bool closed() const;
    // The oldest queued text, if any; never waits.
    std::optional<std::string> try_receive();

    bool same_queue(const TextSender& sender) const noexcept { return sender.same_queue(*this); }

    executor_type get_executor() const noexcept { return executor_; }

    // Completes with success once ready(); with operation_aborted when its
    // cancellation slot fires first. Takes nothing out of the queue, so a
    // cancelled or discarded wait loses nothing. One wait at a time.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                // Taken before type erasure: the erased handler's executor type
                // cannot be posted to.
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, executor_);
                start_wait(ReadyHandler(std::move(handler)), std::move(executor));
            },
            token);
    }

    // The next text, or nothing once the queue is closed. Throws
    // boost::system::system_error (operation_aborted) when cancelled; nothing
    // is taken in that case.
    boost::asio::awaitable<std::optional<std::string>> receive();

private:
    friend class TextSender;
    friend OutgoingQueue outgoing_queue(boost::asio::any_io_executor);
    TextReceiver(std::shared_ptr<detail::TextQueueCore> core, executor_type executor);
    void start_wait(ReadyHandler handler, boost::asio::any_io_executor executor);
    void release();

    std::shared_ptr<detail::TextQueueCore> core_;
    executor_type executor_;
};

struct OutgoingQueue {
    TextSender sender;
    TextReceiver receiver;
};

inline bool TextSender::same_queue(const TextReceiver& receiver) const noexcept {
    return core_ && core_ == receiver.core_;
}

}  // namespace quillane::framework
