#pragma once
// Sending the current clipboard on request (the push hotkey, the sync_now
// command), whatever the mode.

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace quillane::sync {

boost::asio::awaitable<void> manual_push(framework::AppHandle app, state::StateHandle state);

// Spawns manual_push as a detached task (manual_push_task) and returns at once.
void spawn_manual_push(framework::AppHandle app, state::StateHandle state);

}  // namespace quillane::sync
