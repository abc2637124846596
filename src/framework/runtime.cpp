#include "framework/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace quillane::framework {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
    std::string name;
    asio::strand<asio::io_context::executor_type> strand;
    // Touched only on the strand: cancellation signals are not thread-safe.
    asio::cancellation_signal signal;
    // Written on the strand, read anywhere.
    std::atomic<bool> finished{false};

    TaskState(std::string n, asio::strand<asio::io_context::executor_type> s)
        : name(std::move(n)), strand(std::move(s)) {}
};

}  // namespace detail

namespace {

void report_end(const std::string& name, std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            log::lib().debug("task {} aborted", name);
        } else {
            log::lib().error("task {} failed: {}", name, e.what());
        }
    } catch (const std::exception& e) {
        log::lib().error("task {} failed: {}", name, e.what());
    } catch (...) {
        log::lib().error("task {} failed with a non-standard exception", name);
    }
}

}  // namespace

// --- TaskHandle ---

void TaskHandle::abort() const {
    if (!state_ || state_->finished.load()) return;
    asio::post(state_->strand, [state = state_] {
        // Checked again on the strand: after the end no slot may be signalled.
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const noexcept { return state_ && state_->finished.load(); }

// --- Runtime ---

std::size_t Runtime::default_worker_count() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

Runtime::Runtime(std::size_t worker_threads) : work_(asio::make_work_guard(context_)) {
    const std::size_t n = std::max<std::size_t>(worker_threads, 1);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workers_.emplace_back([this] {
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (const std::exception& e) {
                    // Task exceptions are caught at the task's end; this is a
                    // plain handler that threw. Keep the worker serving.
                    log::lib().error("runtime handler failed: {}", e.what());
                } catch (...) {
                    log::lib().error("runtime handler failed with a non-standard exception");
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    context_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
}

TaskHandle Runtime::spawn(std::string name, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(context_));
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                       // Runs on the strand, from inside the coroutine's last
                       // step: keep the signal alive until that step is over.
                       state->finished.store(true);
                       report_end(state->name, error);
                       asio::post(state->strand, [state] {});
                   }));
    return TaskHandle(std::move(state));
}

// --- sleeps ---

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// --- PeriodicTimer ---

PeriodicTimer::PeriodicTimer(asio::any_io_executor executor, clock::duration period)
    : timer_(std::move(executor)), period_(period), next_(clock::now()) {}

void PeriodicTimer::advance() {
    // Back on the grid after the first deadline still ahead: a late tick is
    // delivered once, the ticks it overran are skipped.
    const auto now = clock::now();
    next_ += period_;
    if (next_ <= now && period_ > clock::duration::zero()) {
        const auto behind = (now - next_) / period_ + 1;
        next_ += behind * period_;
    }
}

bool PeriodicTimer::try_tick() {
    if (clock::now() < next_) return false;
    advance();
    return true;
}

asio::awaitable<void> PeriodicTimer::tick() { co_await async_tick(asio::use_awaitable); }

}  // namespace quillane::framework
