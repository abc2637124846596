#include "framework/text_queue.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillane::framework {

namespace asio = boost::asio;

namespace detail {

struct TextQueueCore {
    std::mutex mutex;
    std::deque<std::string> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // The receiver's pending wait, if any, and the executor to complete it on
    // (tracked, so the context does not run out of work while it is pending).
    ReadyHandler waiter;
    asio::any_io_executor waiter_executor;
    std::uint64_t wait_id = 0;
};

}  // namespace detail

namespace {

// Boost 1.81's any_completion_handler move-assignment re-wraps the handler
// into itself and recurses without end, so handlers only ever move by
// construction or swap.
struct Taken {
    ReadyHandler handler;
    asio::any_io_executor executor;

    Taken() = default;
    Taken(ReadyHandler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
    Taken(Taken&& other) noexcept : handler(std::move(other.handler)), executor(std::move(other.executor)) {}
    Taken& operator=(Taken&& other) noexcept {
        handler.swap(other.handler);
        executor.swap(other.executor);
        return *this;
    }
};

// Caller holds core.mutex.
Taken take_waiter(detail::TextQueueCore& core) {
    Taken taken;
    taken.handler.swap(core.waiter);
    taken.executor = std::move(core.waiter_executor);
    core.waiter_executor = nullptr;
    return taken;
}

// Never runs the handler inline: the caller may be inside an initiation or on
// another thread.
void complete(Taken taken, boost::system::error_code ec) {
    if (!taken.handler) return;
    auto executor = std::move(taken.executor);
    asio::post(executor, [handler = std::move(taken.handler), ec]() mutable {
        // Runs on the waiter's executor, where its cancellation signal lives.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
    });
}

}  // namespace

// --- TextSender ---

TextSender::TextSender(std::shared_ptr<detail::TextQueueCore> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

TextSender::TextSender(const TextSender& other) : core_(other.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

TextSender::TextSender(TextSender&& other) noexcept : core_(std::move(other.core_)) {}

TextSender& TextSender::operator=(const TextSender& other) {
    if (this != &other) {
        TextSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TextSender& TextSender::operator=(TextSender&& other) noexcept {
    if (this != &other) {
        TextSender old(std::move(*this));
        core_ = std::move(other.core_);
    }
    return *this;
}

TextSender::~TextSender() {
    if (!core_) return;
    Taken taken;
    {
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) taken = take_waiter(*core_);
    }
    // The last sender gone: a waiting receiver must wake up to see "closed".
    complete(std::move(taken), {});
}

bool TextSender::send(std::string text) const {
    if (!core_) return false;
    Taken taken;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return false;
        core_->items.push_back(std::move(text));
        taken = take_waiter(*core_);
    }
    complete(std::move(taken), {});
    return true;
}

bool TextSender::is_open() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
}

// --- TextReceiver ---

TextReceiver::TextReceiver(std::shared_ptr<detail::TextQueueCore> core, executor_type executor)
    : core_(std::move(core)), executor_(std::move(executor)) {}

TextReceiver::TextReceiver(TextReceiver&& other) noexcept
    : core_(std::move(other.core_)), executor_(std::move(other.executor_)) {}

TextReceiver& TextReceiver::operator=(TextReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        executor_ = std::move(other.executor_);
    }
    return *this;
}

TextReceiver::~TextReceiver() { release(); }

void TextReceiver::release() {
    if (!core_) return;
    Taken taken;
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        dropped.swap(core_->items);
        taken = take_waiter(*core_);
    }
    // A wait still pending here belongs to a frame being torn down; destroying
    // its handler without running it is all that is left to do.
    core_.reset();
}

bool TextReceiver::ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->items.empty() || core_->senders == 0;
}

bool TextReceiver::closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->items.empty() && core_->senders == 0;
}

std::optional<std::string> TextReceiver::try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    std::string text = std::move(core_->items.front());
    core_->items.pop_front();
    return text;
}

void TextReceiver::start_wait(ReadyHandler handler, asio::any_io_executor executor) {
    // Only an empty (moved-from) receiver has no executor; it is always ready.
    if (!executor) executor = asio::system_executor();
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    if (!core_) {
        complete(Taken{std::move(handler), std::move(work)}, {});
        return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->items.empty() || core_->senders == 0) {
            // Ready already; complete outside the lock like every other path.
        } else {
            if (core_->waiter) {
                // One wait at a time; a second one is a bug in the caller.
                std::abort();
            }
            id = ++core_->wait_id;
            core_->waiter.swap(handler);
            core_->waiter_executor = std::move(work);
        }
    }
    if (id == 0) {
        complete(Taken{std::move(handler), std::move(work)}, {});
        return;
    }
    if (slot.is_connected()) {
        // Emitted on the waiter's executor. The wait id keeps a late signal
        // from cancelling a later wait.
        slot.assign([weak = std::weak_ptr<detail::TextQueueCore>(core_), id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto core = weak.lock();
            if (!core) return;
            Taken taken;
            {
                std::lock_guard lock(core->mutex);
                if (core->wait_id != id || !core->waiter) return;
                taken = take_waiter(*core);
            }
            complete(std::move(taken), asio::error::operation_aborted);
        });
    }
}

asio::awaitable<std::optional<std::string>> TextReceiver::receive() {
    for (;;) {
        if (auto text = try_receive()) co_return text;
        if (closed()) co_return std::nullopt;
        co_await async_wait_ready(asio::use_awaitable);
    }
}

OutgoingQueue outgoing_queue(asio::any_io_executor receiver_executor) {
    auto core = std::make_shared<detail::TextQueueCore>();
    return OutgoingQueue{TextSender(core), TextReceiver(core, std::move(receiver_executor))};
}

}  // namespace quillane::framework
