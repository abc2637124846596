/*
 * Implements the sign-in clock and the small state changes on AppState. Each change takes the
 * record by reference, so callers reach it only inside SharedState::with_state.
 */
#include "core/app_state.hpp"

#include <cstdlib>
#include <ctime>

#include "base/log.hpp"

namespace quillane::state {

SignInClock::time_point SignInClock::now() noexcept {
#ifdef CLOCK_BOOTTIME
    timespec ts{};
    // When CLOCK_BOOTTIME is undefined or clock_gettime fails, the steady clock's reading, cast to
    // nanoseconds, is used instead.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#endif
    return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

void unpair_reset(AppState& state) {
    ++state.session_generation;
    state.device_token.reset();
    state.ws_sender.reset();
    state.connected = false;
    state.recent_history.clear();
    state.sign_in_started.reset();
}

void begin_sign_in(AppState& state, SteadyTime now) {
    // The old code is dropped before the start is stamped.
    state.pending_auth_code.reset();
    state.sign_in_started = now;
}

void end_sign_in(AppState& state) {
    state.sign_in_started.reset();
    state.pending_auth_code.reset();
}

bool sign_in_open(const AppState& state, SteadyTime now) {
    // A now before the start counts as closed. The window includes its end: started at 0, now at
    // exactly 10 minutes is open, and one nanosecond later it is closed.
    return state.sign_in_started && now >= *state.sign_in_started && now - *state.sign_in_started <= SIGN_IN_WINDOW;
}

void SharedState::die_poisoned() {
    // This aborts instead of throwing because with_state calls it while holding the lock.
    log::lib().critical("application state lock poisoned: a holder failed while holding it");
    std::abort();
}

}  // namespace quillane::state
