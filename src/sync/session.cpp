#include "sync/session.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/credentials.hpp"
#include "framework/runtime.hpp"
#include "framework/text_queue.hpp"
#include "sync/control.hpp"
#include "sync/protocol.hpp"
#include "sync/token_refresh.hpp"
#include "sync/ws_client.hpp"

namespace quillane::sync {
namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using framework::PeriodicTimer;
using framework::TextReceiver;

std::mutex settings_mutex;
SessionSettings process_settings;

long long whole_seconds(clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

struct Tick {};
struct QueueReady {};  // a text is waiting, or the queue is closed
struct Received {
    ws::Message message;
};
using SelectEvent = std::variant<Tick, QueueReady, Received>;

// One pass of the connection's loop waits on {dead-socket timer, outgoing
// queue, socket messages} and hands back exactly one event. Sources that are
// ready are tried from a random start in the cyclic order timer, queue,
// socket; only when none is, it waits in a parallel group. A loser of the
// group that completed anyway (the channel had already handed its message
// over when the cancellation came) is kept for a later pass.
class ConnectionSelect {
public:
    ConnectionSelect(PeriodicTimer& timer, TextReceiver& queue, ws::MessageChannel& messages)
        : timer_(timer), queue_(queue), messages_(messages), rng_(std::random_device{}()) {}

    asio::awaitable<SelectEvent> next() {
        for (;;) {
            if (auto ready = take_ready()) co_return std::move(*ready);
            auto [order, tick_ec, ready_ec, message_ec, message] =
                co_await asio::experimental::make_parallel_group(timer_.async_tick(asio::deferred),
                                                                 queue_.async_wait_ready(asio::deferred),
                                                                 messages_.async_receive(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)ready_ec;  // readiness is looked at again in take_ready
            if (!tick_ec) tick_pending_ = true;
            if (!message_ec) pending_message_ = std::move(message);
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
            default:
                if (pending_message_) {
                    Received r{std::move(*pending_message_)};
                    pending_message_.reset();
                    return r;
                }
                if (std::optional<SelectEvent> got; messages_.try_receive([&](boost::system::error_code ec,
                                                                              ws::Message m) {
                        if (!ec) got = Received{std::move(m)};
                    }) && got) {
                    return got;
                }
                break;
            }
        }
        return std::nullopt;
    }

    PeriodicTimer& timer_;
    TextReceiver& queue_;
    ws::MessageChannel& messages_;
    std::mt19937 rng_;
    bool tick_pending_ = false;
    std::optional<ws::Message> pending_message_;
};

class Session {
public:
    Session(framework::AppHandle app, std::string server_url, std::string device_token, state::StateHandle state,
            std::uint64_t generation, SessionSettings settings)
        : app_(std::move(app)),
          server_url_(std::move(server_url)),
          token_(std::move(device_token)),
          state_(std::move(state)),
          generation_(generation),
          settings_(std::move(settings)),
          delay_(settings_.reconnect_delay_initial) {}

    asio::awaitable<void> run() {
        // A token that cannot be sent (saved by an older version, or put in
        // the store by hand) would fail every connect for ever: the user is
        // asked to sign in again, as for a token the service rejects.
        if (!is_usable_device_token(token_)) {
            log::sync().warn("ws: the device token is not usable ({} bytes) — asking user to re-login", token_.size());
            if (current()) (void)emit_reason(*app_, event::auth_error, "device_token_invalid", generation_);
            co_return;
        }
        for (;;) {
            if (!current()) co_return;

            auto request = build_handshake_request(websocket_url(server_url_), token_);
            if (!request) {
                log::sync().warn("ws: failed to build handshake request: {}", request.error());
                co_await backoff_sleep();
                grow_delay();
                continue;
            }

            // Named, not temporaries: g++ 12 destroys some temporaries of a
            // co_await full-expression twice.
            ws::HandshakeRequest handshake = *std::move(request);
            ws::ConnectOptions options{settings_.connect_timeout, settings_.send_timeout, settings_.close_timeout,
                                       settings_.extra_root_pem};
            auto connection = co_await ws::connect(std::move(handshake), std::move(options));
            if (!connection) {
                log::sync().warn("ws connect failed: {}", text::escape_controls(connection.error()));
            } else {
                ws::Connection live = *std::move(connection);
                const auto outcome = co_await serve(std::move(live));
                if (outcome == Outcome::ended) co_return;
                if (outcome == Outcome::reconnect_now) continue;
            }

            // Reconnect.
            if (!current()) co_return;
            log::sync().info("ws: reconnecting in {}s", whole_seconds(delay_));
            co_await backoff_sleep();
            grow_delay();
        }
    }

private:
    enum class Outcome { ended, reconnect, reconnect_now };

    bool current() const { return current_generation(*state_) == generation_; }

    asio::awaitable<void> backoff_sleep() {
        if (settings_.backoff_sleep) {
            co_await settings_.backoff_sleep(delay_);
        } else {
            co_await framework::sleep_for(delay_);
        }
    }

    void grow_delay() { delay_ = std::min(2 * delay_, settings_.reconnect_delay_max); }

    void reset_rule(clock::duration lasted) {
        if (lasted >= settings_.stable_connection) delay_ = settings_.reconnect_delay_initial;
    }

    // From a successful connect to the end of the connection, and after the
    // close code 4401 through the token refresh.
    asio::awaitable<Outcome> serve(ws::Connection connection) {
        log::sync().info("ws: connected to {}", server_url_);
        framework::OutgoingQueue queue = framework::outgoing_queue(co_await asio::this_coro::executor);
        framework::TextSender sender = std::move(queue.sender);
        TextReceiver receiver = std::move(queue.receiver);

        // Before the connection shows: a copy made once the status says
        // "connected" is new to the watcher, never its baseline.
        WatcherMemory baseline = watcher_baseline(*app_->clipboard);
        const bool published = state_->with_state([&](state::AppState& s) {
            if (s.session_generation != generation_) return false;
            s.connected = true;
            s.ws_sender = sender;
            return true;
        });
        if (!published) co_return Outcome::ended;  // drops the connection
        emit_status(*app_, *state_, true);

        const clock::time_point connected_at = clock::now();
        bool auth_rejected = false;
        framework::TaskHandle watcher = app_->runtime->spawn(
            "watcher_task",
            watch_clipboard(app_, state_, generation_, std::move(sender), settings_.watcher, std::move(baseline)));

        clock::time_point last_received = clock::now();
        std::optional<PeriodicTimer> timer;
        timer.emplace(co_await asio::this_coro::executor, settings_.dead_socket_check);
        {
            ConnectionSelect select(*timer, receiver, connection.messages());
            for (bool leave = false; !leave;) {
                const SelectEvent event = co_await select.next();
                if (std::holds_alternative<Tick>(event)) {
                    last_received = std::max(last_received, connection.last_control_frame());
                    const auto silent = clock::now() - last_received;
                    // After the peer's close frame the reader's last message
                    // (that close) comes within the closing limit; silence
                    // now is not a dead socket.
                    if (silent > settings_.dead_socket_timeout && !connection.close_received()) {
                        log::sync().warn("ws: no data from server for {}s — assuming dead socket, reconnecting",
                                         whole_seconds(silent));
                        leave = true;
                    }
                } else if (std::holds_alternative<QueueReady>(event)) {
                    if (auto text = receiver.try_receive()) {
                        // A failed send or flush leaves without a line of its
                        // own; "ws: disconnected after" says the rest.
                        if (!co_await connection.send_text(*std::move(text))) leave = true;
                    } else if (receiver.closed()) {
                        leave = true;
                    }
                } else {
                    last_received = clock::now();
                    const ws::Message& message = std::get<Received>(event).message;
                    leave = handle_message(message, auth_rejected);
                }
                if (!leave && !current()) leave = true;
            }
        }

        // Leaving the connection.
        watcher.abort();
        const clock::duration lasted = clock::now() - connected_at;
        timer.reset();
        watcher = {};
        { ws::Connection dropped = std::move(connection); }  // no close frame of our own
        const bool cleared = state_->with_state([&](state::AppState& s) {
            if (!s.ws_sender || !s.ws_sender->same_queue(receiver)) return false;
            s.connected = false;
            s.ws_sender.reset();
            return true;
        });
        { TextReceiver dropped = std::move(receiver); }
        if (cleared) emit_status(*app_, *state_, false);
        log::sync().info("ws: disconnected after {}s", whole_seconds(lasted));

        if (!auth_rejected) {
            reset_rule(lasted);
            co_return Outcome::reconnect;
        }
        co_return co_await refresh_token(lasted);
    }

    // True when the message ends the connection.
    bool handle_message(const ws::Message& message, bool& auth_rejected) {
        switch (message.kind) {
        case ws::Message::Kind::text:
            log::sync().debug("ws recv: {}", text::escape_controls(log_preview(message.data)));
            handle_incoming(app_, state_, message.data, generation_);
            return false;
        case ws::Message::Kind::binary: return false;
        case ws::Message::Kind::close:
            if (message.close_code == AUTH_REJECTED_CLOSE_CODE) {
                log::sync().warn("ws: server closed with 4401 (auth rejected)");
                auth_rejected = true;
            } else {
                log::sync().info("ws: server closed connection {}", text::escape_controls(message.data));
            }
            return true;
        case ws::Message::Kind::error:
            log::sync().warn("ws error: {}", text::escape_controls(message.data));
            return true;
        case ws::Message::Kind::end: log::sync().info("ws: stream ended"); return true;
        }
        return true;
    }

    asio::awaitable<Outcome> refresh_token(clock::duration lasted) {
        log::sync().warn("ws: device token rejected (4401) — attempting silent refresh");
        const auto config_path = state_->with_state([](state::AppState& s) { return s.config_path; });
        std::string url = server_url_;
        std::string old_token = token_;
        auto outcome = co_await backend::refresh_device_token(std::move(url), std::move(old_token));

        if (auto* refreshed = std::get_if<backend::RefreshOutcome::Refreshed>(&outcome.value)) {
            log::sync().info("ws: device token refreshed silently, reconnecting");
            if (!current()) co_return Outcome::ended;
            (void)storage::save_device_token(config_path, refreshed->device_token);
            const bool stored = state_->with_state([&](state::AppState& s) {
                if (s.session_generation != generation_) return false;
                s.device_token = refreshed->device_token;
                return true;
            });
            if (!stored) co_return Outcome::ended;
            token_ = std::move(refreshed->device_token);
            delay_ = settings_.reconnect_delay_initial;
            co_return Outcome::reconnect_now;
        }
        if (auto* rejected = std::get_if<backend::RefreshOutcome::Rejected>(&outcome.value)) {
            log::sync().warn("ws: token refresh rejected ({}) — asking user to re-login",
                             text::escape_controls(rejected->text));
            // A session superseded meanwhile (the user paired again) asks
            // nothing: its card would stand over the new session's pages. The
            // generation may still move between this check and the emit; the
            // stamp lets the shell drop the card then.
            if (!current()) co_return Outcome::ended;
            (void)emit_reason(*app_, event::auth_error, "device_token_invalid", generation_);
            co_return Outcome::ended;
        }
        const auto& failed = std::get<backend::RefreshOutcome::Failed>(outcome.value);
        log::sync().warn("ws: token refresh deferred (network: {}) — will retry", text::escape_controls(failed.text));
        reset_rule(lasted);
        co_return Outcome::reconnect;
    }

    framework::AppHandle app_;
    std::string server_url_;
    std::string token_;
    state::StateHandle state_;
    std::uint64_t generation_;
    SessionSettings settings_;
    std::chrono::milliseconds delay_;
};

}  // namespace

void configure_sessions(SessionSettings settings) {
    std::lock_guard lock(settings_mutex);
    process_settings = std::move(settings);
}

SessionSettings session_settings() {
    std::lock_guard lock(settings_mutex);
    return process_settings;
}

boost::asio::awaitable<void> run_session(framework::AppHandle app, std::string server_url, std::string device_token,
                                         state::StateHandle state, std::uint64_t generation) {
    SessionSettings settings = session_settings();
    co_await run_session(std::move(app), std::move(server_url), std::move(device_token), std::move(state), generation,
                         std::move(settings));
}

boost::asio::awaitable<void> run_session(framework::AppHandle app, std::string server_url, std::string device_token,
                                         state::StateHandle state, std::uint64_t generation, SessionSettings settings) {
    Session session(std::move(app), std::move(server_url), std::move(device_token), std::move(state), generation,
                    std::move(settings));
    co_await session.run();
}

}  // namespace quillane::sync
