#include "framework/runtime.hpp"

#include <future>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "framework/events.hpp"
#include "framework/text_queue.hpp"
#include "recording_events.hpp"

namespace quillane::framework {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Every wait in these tests has this deadline; none is expected to come near it.
constexpr auto deadline = 10s;

template <class T>
T get_within_deadline(std::future<T>& future) {
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "no result before the deadline";
        std::abort();  // a hung task would keep the runtime alive for ever
    }
    return future.get();
}

bool wait_finished(const TaskHandle& handle) {
    const auto until = clock::now() + deadline;
    while (!handle.finished()) {
        if (clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// --- tasks ---

TEST(RuntimeTask, AbortEndsASleepingTaskAndLaterAwaitsThrowAtOnce) {
    Runtime runtime(2);
    std::promise<std::string> outcome;
    auto future = outcome.get_future();
    std::promise<void> sleeping;
    auto handle = runtime.spawn("sleeper", [&]() -> asio::awaitable<void> {
        bool first_aborted = false;
        try {
            sleeping.set_value();
            co_await sleep_for(1h);
        } catch (const boost::system::system_error& e) {
            first_aborted = is_aborted(e);
        }
        if (!first_aborted) {
            outcome.set_value("woke up");
            co_return;
        }
        try {
            co_await sleep_for(1h);  // an aborted task cannot start waiting again
            outcome.set_value("slept again");
        } catch (const boost::system::system_error& e) {
            outcome.set_value(is_aborted(e) ? "aborted" : e.what());
            throw;  // ends as an aborted task does
        }
    });
    sleeping.get_future().wait();
    EXPECT_FALSE(handle.finished());
    handle.abort();
    handle.abort();  // twice is harmless
    EXPECT_EQ(get_within_deadline(future), "aborted");
    ASSERT_TRUE(wait_finished(handle));
    handle.abort();  // after the end too
}

TEST(RuntimeTask, AbortBeforeTheFirstAwaitStillStopsTheTask) {
    Runtime runtime(1);
    std::promise<void> gate;
    auto gate_future = gate.get_future();
    // Hold the only worker so the next task cannot start before the abort.
    runtime.spawn("blocker", [f = std::move(gate_future)]() mutable -> asio::awaitable<void> {
        f.wait();
        co_return;
    });
    std::atomic<bool> reached_end{false};
    auto handle = runtime.spawn("late", [&]() -> asio::awaitable<void> {
        co_await sleep_for(1h);
        reached_end = true;
    });
    handle.abort();
    gate.set_value();
    ASSERT_TRUE(wait_finished(handle));
    EXPECT_FALSE(reached_end);
}

TEST(RuntimeTask, AFailingTaskEndsAloneAndTheRuntimeCarriesOn) {
    Runtime runtime(2);
    auto failing = runtime.spawn("failing", []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(wait_finished(failing));
    auto future = runtime.spawn_future([]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);
        co_return 42;
    }());
    EXPECT_EQ(get_within_deadline(future), 42);
}

TEST(RuntimeTask, FactoryCapturesLiveUntilTheTaskEnds) {
    Runtime runtime(2);
    std::promise<std::string> seen;
    auto future = seen.get_future();
    {
        std::string owned = "captured by value";
        runtime.spawn("captures", [owned, &seen]() -> asio::awaitable<void> {
            co_await sleep_for(5ms);  // the spawning scope is gone by now
            seen.set_value(owned);
        });
    }
    EXPECT_EQ(get_within_deadline(future), "captured by value");
}

TEST(RuntimeTask, TasksRunOnTheWorkersNotTheCaller) {
    Runtime runtime(3);
    EXPECT_EQ(runtime.worker_count(), 3u);
    auto future = runtime.spawn_future([]() -> asio::awaitable<std::thread::id> {
        co_await sleep_for(1ms);
        co_return std::this_thread::get_id();
    }());
    EXPECT_NE(get_within_deadline(future), std::this_thread::get_id());
}

// --- periodic timer ---

TEST(PeriodicTimerTest, FirstTickIsImmediateAndLateTicksDoNotBurst) {
    Runtime runtime(1);
    auto future = runtime.spawn_future([]() -> asio::awaitable<std::string> {
        PeriodicTimer hourly(co_await asio::this_coro::executor, 1h);
        const auto start = hourly.next_tick();
        co_await hourly.tick();  // would take an hour if the first tick were not at once
        if (hourly.next_tick() != start + 1h) co_return "first tick did not advance by one period";

        constexpr auto period = 20ms;
        PeriodicTimer fast(co_await asio::this_coro::executor, period);
        const auto grid = fast.next_tick();
        co_await fast.tick();
        co_await sleep_for(5 * period);  // several ticks overrun
        const auto before_late_tick = clock::now();
        co_await fast.tick();  // late: delivered at once
        // The overrun ticks are skipped: the next one lies ahead of the late
        // delivery, and still on the grid of the start.
        if (fast.next_tick() <= before_late_tick) co_return "missed ticks would come in a burst";
        if ((fast.next_tick() - grid) % period != clock::duration::zero()) co_return "next tick left the grid";
        co_return "ok";
    }());
    EXPECT_EQ(get_within_deadline(future), "ok");
}

TEST(PeriodicTimerTest, ACancelledTickWaitConsumesNothing) {
    Runtime runtime(1);
    auto future = runtime.spawn_future([]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        PeriodicTimer timer(ex, 1h);
        co_await timer.tick();
        const auto next = timer.next_tick();
        asio::steady_timer short_timer(ex, 1ms);
        auto [order, tick_ec, short_ec] = co_await asio::experimental::make_parallel_group(
                                              timer.async_tick(asio::deferred), short_timer.async_wait(asio::deferred))
                                              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] != 1 || tick_ec != asio::error::operation_aborted || short_ec) co_return "wrong winner";
        co_return timer.next_tick() == next ? "ok" : "the cancelled wait moved the tick";
    }());
    EXPECT_EQ(get_within_deadline(future), "ok");
}

// --- outgoing queue ---

TEST(OutgoingQueue, ClosedOnlyWhenTheLastSenderIsGoneAndNoTextIsLost) {
    asio::io_context context;
    auto [tx, rx] = outgoing_queue(context.get_executor());
    std::optional<TextSender> second = tx;
    std::optional<TextSender> third = *second;
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(second->send("b"));
    EXPECT_TRUE(third->send("c"));
    { TextSender gone = std::move(tx); }
    second.reset();
    EXPECT_FALSE(rx.closed());
    third.reset();  // the last one
    EXPECT_TRUE(rx.ready());
    EXPECT_FALSE(rx.closed());  // texts still queued
    EXPECT_EQ(rx.try_receive(), "a");
    EXPECT_EQ(rx.try_receive(), "b");
    EXPECT_EQ(rx.try_receive(), "c");
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(OutgoingQueue, SendersCompareEqualExactlyForTheSameQueue) {
    asio::io_context context;
    auto [tx, rx] = outgoing_queue(context.get_executor());
    auto [other_tx, other_rx] = outgoing_queue(context.get_executor());
    TextSender copy = tx;
    TextSender assigned;
    assigned = copy;
    EXPECT_TRUE(copy == tx);
    EXPECT_TRUE(assigned == tx);
    EXPECT_TRUE(copy.same_queue(tx));
    EXPECT_TRUE(rx.same_queue(copy));
    EXPECT_TRUE(copy.same_queue(rx));
    EXPECT_FALSE(other_tx == tx);
    EXPECT_FALSE(other_tx.same_queue(tx));
    EXPECT_FALSE(other_rx.same_queue(tx));

    TextSender moved = std::move(copy);
    EXPECT_TRUE(moved == tx);
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): moved-from senders are empty by contract
    EXPECT_FALSE(copy.send("lost"));
    EXPECT_FALSE(copy.same_queue(TextSender{}));  // two empty senders feed no queue
    EXPECT_FALSE(rx.closed());
}

TEST(OutgoingQueue, SendFailsOnceTheReceiverIsGone) {
    asio::io_context context;
    auto queue = outgoing_queue(context.get_executor());
    TextSender tx = queue.sender;
    EXPECT_TRUE(tx.is_open());
    EXPECT_TRUE(tx.send("kept"));
    { TextReceiver gone = std::move(queue.receiver); }
    EXPECT_FALSE(tx.is_open());
    EXPECT_FALSE(tx.send("dropped"));
}

TEST(OutgoingQueue, AwaitedReceiveGetsTextsFromOtherThreadsThenClosed) {
    Runtime runtime(2);
    auto strand = runtime.make_strand();
    auto [tx, rx] = outgoing_queue(strand);
    auto future = runtime.spawn_future(strand, [](TextReceiver rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto text = co_await rx.receive()) got.push_back(*text);
        co_return got;
    }(std::move(rx)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([sender = tx, t] {
            for (int i = 0; i < 250; ++i) sender.send(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    { TextSender gone = std::move(tx); }
    for (auto& th : threads) th.join();
    const auto got = get_within_deadline(future);
    ASSERT_EQ(got.size(), 1000u);
    // Each sender's texts arrive in the order it sent them.
    std::vector<int> next(4, 0);
    for (const auto& s : got) {
        const int t = s[0] - '0';
        EXPECT_EQ(s, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
}

TEST(OutgoingQueue, ACancelledWaitTakesNothing) {
    Runtime runtime(1);
    auto strand = runtime.make_strand();
    auto [tx, rx] = outgoing_queue(strand);
    auto future = runtime.spawn_future(strand, [](TextSender tx, TextReceiver rx) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // Cancelled through its slot directly.
        asio::cancellation_signal signal;
        std::promise<boost::system::error_code> first;
        auto first_done = first.get_future();
        rx.async_wait_ready(asio::bind_cancellation_slot(
            signal.slot(), [&first](boost::system::error_code ec) { first.set_value(ec); }));
        signal.emit(asio::cancellation_type::terminal);
        co_await sleep_for(1ms);
        if (first_done.wait_for(0s) != std::future_status::ready) co_return "cancel did not complete the wait";
        if (first_done.get() != asio::error::operation_aborted) co_return "wrong cancel result";

        // Cancelled by losing a parallel group.
        asio::steady_timer short_timer(ex, 1ms);
        auto [order, timer_ec, ready_ec] =
            co_await asio::experimental::make_parallel_group(short_timer.async_wait(asio::deferred),
                                                             rx.async_wait_ready(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] != 0 || ready_ec != asio::error::operation_aborted) co_return "wrong group result";

        tx.send("after the cancels");
        auto text = co_await rx.receive();
        co_return text.value_or("nothing");
    }(std::move(tx), std::move(rx)));
    EXPECT_EQ(get_within_deadline(future), "after the cancels");
}

// --- the select pattern of a sync connection ---
//
// One pass waits on {dead-socket timer, outgoing queue, incoming channel} and
// handles exactly one event. Ready sources are tried from a random start in
// the cyclic order timer, queue, incoming. Only when none is ready does it
// wait, in a parallel group; the group's losers are cancelled, and a loser
// that completed anyway (its item was already handed over when the
// cancellation came) is kept for a later pass instead of being dropped.

using Incoming = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct Tick {};
struct QueueReady {};  // a text is waiting, or the queue is closed
struct Received {
    std::string text;
};
struct IncomingEnded {
    boost::system::error_code ec;
};
using SelectEvent = std::variant<Tick, QueueReady, Received, IncomingEnded>;

class ConnectionSelect {
public:
    ConnectionSelect(PeriodicTimer& timer, TextReceiver& queue, Incoming& incoming)
        : timer_(timer), queue_(queue), incoming_(incoming), rng_(std::random_device{}()) {}

    asio::awaitable<SelectEvent> next() {
        for (;;) {
            if (auto ready = take_ready()) co_return std::move(*ready);
            auto [order, tick_ec, ready_ec, in_ec, in_text] =
                co_await asio::experimental::make_parallel_group(timer_.async_tick(asio::deferred),
                                                                 queue_.async_wait_ready(asio::deferred),
                                                                 incoming_.async_receive(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)ready_ec;  // readiness is looked at again in take_ready
            if (!tick_ec) tick_pending_ = true;
            if (!in_ec) {
                incoming_pending_ = std::move(in_text);
            } else if (in_ec != asio::experimental::error::channel_cancelled &&
                       in_ec != asio::error::operation_aborted) {
                incoming_ended_ = in_ec;
            }
            // An abort cancels the whole group: every result is an error and
            // the next co_await throws operation_aborted.
        }
    }

private:
    std::optional<SelectEvent> take_ready() {
        const int start = std::uniform_int_distribution<int>(0, 2)(rng_);
        for (int k = 0; k < 3; ++k) {
            switch ((start + k) % 3) {
            case 0:
                if (tick_pending_ || timer_.try_tick()) {
                    tick_pending_ = false;
                    return Tick{};
                }
                break;
            case 1:
                if (queue_.ready()) return QueueReady{};
                break;
            case 2:
                if (incoming_pending_) {
                    Received r{std::move(*incoming_pending_)};
                    incoming_pending_.reset();
                    return r;
                }
                if (incoming_ended_) return IncomingEnded{*incoming_ended_};
                if (std::optional<SelectEvent> got;
                    incoming_.try_receive([&](boost::system::error_code ec, std::string s) {
                        if (ec) {
                            incoming_ended_ = ec;
                            got = IncomingEnded{ec};
                        } else {
                            got = Received{std::move(s)};
                        }
                    })) {
                    return got;
                }
                break;
            }
        }
        return std::nullopt;
    }

    PeriodicTimer& timer_;
    TextReceiver& queue_;
    Incoming& incoming_;
    std::mt19937 rng_;
    bool tick_pending_ = false;
    std::optional<std::string> incoming_pending_;
    std::optional<boost::system::error_code> incoming_ended_;
};

struct SelectLog {
    std::vector<std::string> sent;      // texts taken from the queue, in order
    std::vector<std::string> received;  // incoming texts, in order
    int ticks = 0;
    bool queue_closed = false;
    bool incoming_error = false;
};

// Runs passes until the queue is closed; the incoming side ends first
// (its "end" is reported through incoming_done).
asio::awaitable<SelectLog> connection_loop(TextReceiver queue, std::shared_ptr<Incoming> incoming,
                                           clock::duration tick_period,
                                           std::shared_ptr<std::promise<void>> incoming_done) {
    PeriodicTimer timer(co_await asio::this_coro::executor, tick_period);
    ConnectionSelect select(timer, queue, *incoming);
    SelectLog log;
    while (!log.queue_closed) {
        const auto event = co_await select.next();
        if (std::holds_alternative<Tick>(event)) {
            ++log.ticks;
        } else if (std::holds_alternative<QueueReady>(event)) {
            if (auto text = queue.try_receive()) {
                log.sent.push_back(std::move(*text));
            } else if (queue.closed()) {
                log.queue_closed = true;
            }
        } else if (auto* r = std::get_if<Received>(&event)) {
            if (r->text == "end") {
                incoming_done->set_value();
            } else {
                log.received.push_back(r->text);
            }
        } else {
            log.incoming_error = true;
        }
    }
    co_return log;
}

TEST(SelectPattern, EverySourceIsServedAndNothingIsLostWhenSourcesRace) {
    Runtime runtime(4);
    // The queue's receiver, the channel and the timer all live on the loop's
    // strand, so that every completion in the select runs there.
    auto strand = runtime.make_strand();
    auto [tx, rx] = outgoing_queue(strand);
    auto incoming = std::make_shared<Incoming>(strand, 4);
    constexpr int n = 400;

    auto incoming_done = std::make_shared<std::promise<void>>();
    auto incoming_done_future = incoming_done->get_future();
    // A short period keeps the timer racing against the other two sources.
    auto loop = runtime.spawn_future(strand, connection_loop(std::move(rx), incoming, 200us, incoming_done));

    std::thread pusher([sender = std::move(tx), &incoming_done_future]() mutable {
        for (int i = 0; i < n; ++i) {
            sender.send("out " + std::to_string(i));
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        }
        // The thread's sender is the last one: the queue closes when it goes,
        // after the loop has seen all of the incoming side.
        incoming_done_future.wait_for(deadline);
    });
    auto reader = runtime.spawn_future([](std::shared_ptr<Incoming> channel) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) co_await channel->async_send({}, "in " + std::to_string(i), asio::use_awaitable);
        co_await channel->async_send({}, "end", asio::use_awaitable);
    }(incoming));

    pusher.join();
    get_within_deadline(reader);
    const SelectLog log = get_within_deadline(loop);

    ASSERT_EQ(log.sent.size(), std::size_t{n});
    ASSERT_EQ(log.received.size(), std::size_t{n});
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(log.sent[i], "out " + std::to_string(i));
        EXPECT_EQ(log.received[i], "in " + std::to_string(i));
    }
    EXPECT_TRUE(log.queue_closed);
    EXPECT_FALSE(log.incoming_error);
    EXPECT_GE(log.ticks, 1);  // the first tick is due at once
}

TEST(SelectPattern, ALoserThatCompletedBeforeItsCancellationKeepsItsItem) {
    // Both completions are queued on the loop's strand in one turn: the queue's
    // wake-up first, then the channel's hand-over. The queue wins the group;
    // the channel's receive has already taken "i" when its cancellation comes.
    Runtime runtime(2);
    auto strand = runtime.make_strand();
    auto [tx, rx] = outgoing_queue(strand);
    auto incoming = std::make_shared<Incoming>(strand, 1);
    std::promise<void> idle;
    auto idle_future = idle.get_future();
    auto loop =
        runtime.spawn_future(strand,
                             [](TextReceiver rx, std::shared_ptr<Incoming> incoming,
                                std::promise<void>& idle) -> asio::awaitable<SelectLog> {
                                 auto ex = co_await asio::this_coro::executor;
                                 PeriodicTimer timer(ex, 1h);
                                 ConnectionSelect select(timer, rx, *incoming);
                                 SelectLog log;
                                 if (!std::holds_alternative<Tick>(co_await select.next()))
                                     co_return log;  // the first tick
                                 ++log.ticks;
                                 idle.set_value();  // nothing else can run on this strand before next() waits
                                 // A closed queue stays ready; each pass still picks the kept item with
                                 // a chance of one in three, so a hundred passes after the close leave
                                 // no doubt about whether it was kept.
                                 for (int passes_after_close = 0;
                                      passes_after_close < 100 && !(log.queue_closed && !log.received.empty());) {
                                     const auto event = co_await select.next();
                                     if (std::holds_alternative<QueueReady>(event)) {
                                         if (auto text = rx.try_receive()) {
                                             log.sent.push_back(*text);
                                         } else {
                                             log.queue_closed = rx.closed();
                                             ++passes_after_close;
                                         }
                                     } else if (auto* r = std::get_if<Received>(&event)) {
                                         log.received.push_back(r->text);
                                     } else {
                                         log.incoming_error = true;
                                     }
                                 }
                                 co_return log;
                             }(std::move(rx), incoming, idle));

    get_within_deadline(idle_future);
    asio::post(strand, [sender = std::move(tx), incoming]() mutable {
        sender.send("q");
        EXPECT_TRUE(incoming->try_send(boost::system::error_code{}, "i"));
        TextSender last = std::move(sender);  // closes the queue once "q" is taken
    });
    const SelectLog log = get_within_deadline(loop);
    EXPECT_EQ(log.sent, std::vector<std::string>{"q"});
    EXPECT_EQ(log.received, std::vector<std::string>{"i"});
    EXPECT_FALSE(log.incoming_error);
}

TEST(SelectPattern, AbortEndsALoopIdleInTheSelect) {
    Runtime runtime(2);
    std::promise<TextSender> published;
    auto sender_future = published.get_future();
    auto handle = runtime.spawn("idle connection", [&published]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = outgoing_queue(ex);
        Incoming incoming(ex, 1);
        PeriodicTimer timer(ex, 1h);
        ConnectionSelect select(timer, rx, incoming);
        if (!std::holds_alternative<Tick>(co_await select.next())) co_return;  // the first tick
        published.set_value(std::move(tx));
        for (;;) co_await select.next();  // nothing more comes for an hour
    });
    TextSender tx = get_within_deadline(sender_future);
    EXPECT_TRUE(tx.is_open());
    handle.abort();
    ASSERT_TRUE(wait_finished(handle));
    EXPECT_FALSE(tx.send("after the end"));  // the task's receiver went with it
}

// --- events ---

TEST(RecordingEventsTest, RecordsPayloadsAndWaitsWithADeadline) {
    testing::RecordingEvents events;
    EventSink& sink = events;
    EXPECT_TRUE(sink.emit("sync://pushed", nullptr).ok());
    EXPECT_TRUE(sink.emit_json("sync://status", R"({"paired":true,"connected":false})").ok());
    EXPECT_TRUE(sink.emit("sync://rejected", json::Value{{"reason", "rejected"}}).ok());

    const auto all = events.events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].payload, "null");
    EXPECT_EQ(all[1].payload, R"({"paired":true,"connected":false})");  // field order kept
    EXPECT_EQ(all[2].value()["reason"], "rejected");

    std::thread late([&] {
        std::this_thread::sleep_for(5ms);
        (void)events.emit("sync://item", json::Value{{"id", "x"}});
    });
    const auto item = events.wait_for("sync://item", deadline);
    late.join();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->payload, R"({"id":"x"})");
    EXPECT_FALSE(events.wait_for("sync://item", 1ms, 2));  // only one so far

    events.fail_emits(true);
    EXPECT_FALSE(sink.emit("sync://pushed", nullptr).ok());
    EXPECT_EQ(events.count("sync://pushed"), 1u);
    EXPECT_EQ(events.attempts(), 5u);
}

}  // namespace
}  // namespace quillane::framework
