#pragma once
// AppState: the one record of run-time state the whole program shares.
//
// Locking rule: every field sits behind one mutex, reachable only through
// SharedState::with_state(f), which runs the plain callable f under the lock.
// f copies values out or sets values and returns; it never waits, sleeps, does
// I/O, touches the clipboard, emits events or co_awaits (a coroutine lambda
// would only be started, not run, under the lock, so pass plain lambdas).
// Copy out, unlock, do the slow work, take the lock again to store a result.
//
// Lock order: AppState before the credentials cache and the config lock; only
// setup nests them. No code takes AppState while holding either.
//
// A callable that throws under the lock leaves the record "poisoned": every
// later with_state ends the program, since the record may be half-updated.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/clip_item.hpp"
#include "framework/text_queue.hpp"

namespace quillane::state {

using Key32 = std::array<std::uint8_t, 32>;

// The recent history never holds more items than this.
inline constexpr std::size_t RECENT_HISTORY_CAP = 50;

// How long after the user started a browser sign-in a login code from a deep
// link is still taken for it.
inline constexpr std::chrono::minutes SIGN_IN_WINDOW{10};
// The sign-in window's clock. It goes on counting while the machine sleeps
// (CLOCK_BOOTTIME on Linux; the steady clock stands still in a suspend), so a
// sign-in started before the lid was closed overnight has ended when it opens.
struct SignInClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SignInClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using SteadyTime = SignInClock::time_point;

struct AppState {
    std::string server_url;
    std::deque<ClipItem> recent_history;  // newest first
    std::filesystem::path config_path;
    std::optional<std::string> device_token;
    std::optional<std::string> last_remote_text;
    std::optional<std::string> pending_auth_code;
    // When the user last started a browser sign-in; absent when none is open.
    std::optional<SteadyTime> sign_in_started;
    std::optional<framework::TextSender> ws_sender;  // present exactly while connected
    std::uint64_t session_generation = 0;
    bool connected = false;
    std::optional<Key32> sync_key;
    std::optional<Key32> last_remote_image_hash;  // SHA-256 of RGBA pixels
    bool manual_sync = false;
    bool autostart = false;
};

// What unpair does to the record: a new generation stops the running session;
// the pairing fields return to empty; server URL, paths, key, modes, the login
// code and the echo markers stay. A browser sign-in that was open ends: the
// next pairing needs a sign-in of its own.
void unpair_reset(AppState& state);

// The user started a browser sign-in now. A code that any site can plant with
// a deep link is taken only for a sign-in the user started, so a code that
// came before it is dropped here, and only codes that arrive within
// SIGN_IN_WINDOW from now are kept (see sign_in_open).
void begin_sign_in(AppState& state, SteadyTime now);

// Ends an open browser sign-in and drops a code kept for it.
void end_sign_in(AppState& state);

// Whether a browser sign-in that the user started is still open at `now`.
bool sign_in_open(const AppState& state, SteadyTime now);

class SharedState {
public:
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(mutex_);
        if (poisoned_) die_poisoned();
        try {
            return std::forward<F>(f)(state_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    [[noreturn]] static void die_poisoned();

    std::mutex mutex_;
    bool poisoned_ = false;
    AppState state_;
};

// Shared ownership: the framework's managed state holds one reference, each
// task and long-lived callback its own.
using StateHandle = std::shared_ptr<SharedState>;
inline StateHandle make_state() { return std::make_shared<SharedState>(); }

}  // namespace quillane::state
