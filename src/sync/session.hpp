#pragma once
// The live sync session: one WebSocket connection to the service per
// generation, kept alive with back-off until the generation is superseded or
// the device token is refused for good.
//
// Contract:
// - Runs as one task on the async runtime (session_task); nobody awaits or
//   aborts it. It ends at a generation check that finds it superseded, or
//   after a device-token refresh answered with 401/403 ("sync://auth-error").
// - AppState is locked only for short holds: generation checks, publishing
//   and clearing `connected`/`ws_sender` (only while they are its own), the
//   copy of `config_path` and the write of a refreshed token. Never across a
//   network operation, a sleep, the credential store or an emit.
// - Deadlines: connecting (resolve, TCP, TLS, upgrade) and writing each frame
//   are limited (connect_timeout, send_timeout), and so is the closing
//   handshake the service starts (close_timeout); a silent connection is
//   dropped by the dead-socket timer.
// - Nothing is returned or thrown to anyone: every failure is logged (target
//   "vastrel_lib::sync") and absorbed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "framework/app.hpp"
#include "sync/watcher.hpp"

namespace quillane::sync {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds RECONNECT_DELAY_INITIAL = 3s;
inline constexpr std::chrono::milliseconds RECONNECT_DELAY_MAX = 30s;
inline constexpr std::chrono::milliseconds STABLE_CONNECTION_SECS = 10s;
inline constexpr std::chrono::milliseconds DEAD_SOCKET_CHECK = 10s;
inline constexpr std::chrono::milliseconds DEAD_SOCKET_TIMEOUT = 45s;
// The HTTP client's whole-exchange limit, for connecting and for each frame.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT = 30s;
inline constexpr std::chrono::milliseconds SEND_TIMEOUT = 30s;
// From the service's close frame to the end of the stream: the close frame's
// code already decides what follows, so a peer that keeps the socket open is
// not waited for long.
inline constexpr std::chrono::milliseconds CLOSE_TIMEOUT = 5s;

// Every timing of a session; the defaults are the program's. Tests and
// benchmarks shorten them.
struct SessionSettings {
    std::chrono::milliseconds reconnect_delay_initial = RECONNECT_DELAY_INITIAL;
    std::chrono::milliseconds reconnect_delay_max = RECONNECT_DELAY_MAX;
    // A connection that lasted at least this long resets the delay.
    std::chrono::milliseconds stable_connection = STABLE_CONNECTION_SECS;
    std::chrono::milliseconds dead_socket_check = DEAD_SOCKET_CHECK;
    // Silence beyond this (at full precision) drops the connection.
    std::chrono::milliseconds dead_socket_timeout = DEAD_SOCKET_TIMEOUT;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds send_timeout = SEND_TIMEOUT;
    std::chrono::milliseconds close_timeout = CLOSE_TIMEOUT;
    // Tests only: one more trusted root (PEM) for wss beside the built-in list.
    std::string extra_root_pem;
    WatcherSettings watcher;
    // The back-off sleeps (after a failed build, before a reconnect); empty
    // means the runtime's sleep_for. Tests put a recorder here to see the
    // exact delays without waiting them out.
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> backoff_sleep;
};

// The settings of sessions started from now on (process-wide; tests and
// benchmarks set them before the first start_sync). Any thread.
void configure_sessions(SessionSettings settings);
SessionSettings session_settings();

// The body of session_task, with the process-wide settings.
boost::asio::awaitable<void> run_session(framework::AppHandle app, std::string server_url, std::string device_token,
                                         state::StateHandle state, std::uint64_t generation);

boost::asio::awaitable<void> run_session(framework::AppHandle app, std::string server_url, std::string device_token,
                                         state::StateHandle state, std::uint64_t generation, SessionSettings settings);

}  // namespace quillane::sync
