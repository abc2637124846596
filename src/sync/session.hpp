#pragma once
// The live sync session: one WebSocket connection to the service per
// generation, kept alive with back-off until the generation is superseded or
// the device token is refused for good.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace quillane::sync {

boost::asio::awaitable<void> run_session(framework::AppHandle app, std::string server_url, std::string device_token,
                                         state::StateHandle state, std::uint64_t generation);

}  // namespace quillane::sync
