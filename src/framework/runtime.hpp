#pragma once
// The async runtime: one io_context served by a small pool of worker threads.
// Sessions, watchers, downloads, manual pushes and asynchronous commands run
// on it as C++20 coroutines (asio::awaitable).
//
// Contract:
// - Every task runs on a strand of its own: its code never runs on two threads
//   at once, although successive resumptions may hop between workers. Shared
//   data still needs its lock.
// - A task's exception ends that task only: it is caught at the task's end and
//   logged (an abort at debug level, anything else as an error). No error
//   reaches the spawner.
// - Aborting (TaskHandle::abort) never blocks and never waits for the task: it
//   asks for terminal cancellation on the task's own strand. The awaited
//   operation then ends with operation_aborted, which the coroutine sees as a
//   boost::system::system_error, and every later co_await of an asynchronous
//   operation throws the same at once. Work between two awaits runs on; an
//   operation that cannot be cancelled delays the abort until it completes.
// - Dropping a TaskHandle does not abort the task.
// - Never block a worker on another worker's result; never block the main
//   thread on a task (tests may, with a deadline).
//
// Waiting on several sources at once: asio::experimental::make_parallel_group
// with wait_for_one(). Unlike awaitable `operator||`, the group hands back the
// result of every operation, and an operation that completed while the others
// were being cancelled carries a real result that must not be dropped: keep
// it for the next turn (see tests/unit/runtime_test.cpp, Select*). Only
// cancel-safe waits belong in a select: timers, TextReceiver::async_wait_ready,
// channel receives; never a Beast read in mid-frame. Make every object waited
// on there (timer, channel, queue receiver) with the task's own executor
// (co_await asio::this_coro::executor): the group's operations complete on
// their object's executor, and any other one would run them on a second
// thread, racing with the task.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>

namespace quillane::framework {

namespace detail {
struct TaskState;
}

// Lets one running task be aborted. Cheap to copy; all copies refer to the
// same task. An empty handle (default-constructed) does nothing.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop; returns at once. No effect once it has finished,
    // and asking twice is harmless. Callable from any thread.
    void abort() const;
    // The task has run to its end (normally, by an exception or by abort).
    bool finished() const noexcept;

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend class Runtime;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
public:
    // Two to four workers: the work is mostly waiting on the network.
    static std::size_t default_worker_count();

    explicit Runtime(std::size_t worker_threads = default_worker_count());
    // Stops and joins the workers (shutdown()).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a detached task named for the log. The awaitable must own what it
    // uses: pass values as arguments of a coroutine function (a lambda
    // coroutine's captures die with the lambda; use the factory overload).
    TaskHandle spawn(std::string name, boost::asio::awaitable<void> task);

    // Same, from a nullary callable returning asio::awaitable<void>; the
    // callable (and so a lambda's captures) lives until the task ends.
    template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F> TaskHandle spawn(std::string name, F&& factory) {
        return spawn(std::move(name), call_owned<F>(std::forward<F>(factory)));
    }

    // A task whose result (or exception) arrives through a future, for tests
    // and for callers that are allowed to wait with a deadline.
    template <class T>
    std::future<T> spawn_future(boost::asio::awaitable<T> task) {
        return spawn_future(make_strand(), std::move(task));
    }
    // The same on a given strand (one from make_strand()), for a task that
    // must share it with objects made beforehand, such as a queue's receiver.
    template <class T>
    std::future<T> spawn_future(boost::asio::any_io_executor strand, boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(std::move(strand), std::move(task), boost::asio::use_future);
    }

    // A new strand on this runtime's context.
    boost::asio::any_io_executor make_strand() { return boost::asio::make_strand(context_); }

    boost::asio::io_context& context() noexcept { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    std::size_t worker_count() const noexcept { return workers_.size(); }

    // Stops the context and joins the workers; unfinished tasks are dropped
    // unrun. Idempotent. Must not be called from a worker thread.
    void shutdown();

private:
    // The callable lives in this frame until the awaitable it made is done.
    template <class F>
    static boost::asio::awaitable<void> call_owned(std::decay_t<F> factory) {
        co_await factory();
    }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

// Sleeps on the calling task's executor. Throws system_error
// (operation_aborted) when the task is aborted meanwhile.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Ticks at fixed times start + k × period (k = 0, 1, 2, …): the first tick is
// due at once. A tick awaited late is delivered at once; the ticks missed
// meanwhile are skipped rather than delivered in a burst, and the next one
// falls back on the grid. A cancelled tick wait consumes nothing. Use from one
// task; not thread-safe.
class PeriodicTimer {
public:
    using clock = std::chrono::steady_clock;

    PeriodicTimer(boost::asio::any_io_executor executor, clock::duration period);

    // Completes with success at the next tick, with operation_aborted when
    // cancelled first.
    template <class Token>
    auto async_tick(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
                if (!started) {
                    started = true;
                    timer_.expires_at(next_);
                    timer_.async_wait(std::move(self));
                    return;
                }
                if (!ec) advance();
                self.complete(ec);
            },
            token, timer_);
    }

    // The awaitable form; throws system_error (operation_aborted) when the task
    // is aborted meanwhile.
    boost::asio::awaitable<void> tick();

    // Takes the tick if it is due now; never waits.
    bool try_tick();

    // Time of the next tick to be delivered.
    clock::time_point next_tick() const noexcept { return next_; }
    clock::duration period() const noexcept { return period_; }

    // Cancels a pending tick wait. Call on the timer's executor.
    void cancel() { timer_.cancel(); }

private:
    void advance();

    boost::asio::steady_timer timer_;
    clock::duration period_;
    clock::time_point next_;
};

}  // namespace quillane::framework
