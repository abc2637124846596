#include "core/app_state.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace quillane::state {

void unpair_reset(AppState& state) {
    ++state.session_generation;
    state.device_token.reset();
    state.ws_sender.reset();
    state.connected = false;
    state.recent_history.clear();
}

void SharedState::die_poisoned() {
    log::lib().critical("application state lock poisoned: a holder failed while holding it");
    std::abort();
}

}  // namespace quillane::state
