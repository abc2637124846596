#pragma once
// The eight commands that talk to the service. The dispatcher runs each call
// as one task on the async runtime: it decodes the arguments there, awaits
// the command and sends its result as the reply.
//
// Contract for every command here:
// - Arguments are owned values (coroutine parameters), so nothing dangles
//   while the command waits on the network.
// - AppState is locked only to copy or store fields, never across a co_await.
// - The result is the reply: Status gives null or the error text, a string a
//   JSON string, JsonText its text unchanged, a list of ClipItem a JSON array.
//   An error text goes to the page exactly as returned.
// - A command that throws is answered with an internal error by the
//   dispatcher; throw only on a bug.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/app_state.hpp"
#include "core/clip_item.hpp"
#include "framework/app.hpp"

namespace quillane::commands {

// One complete JSON value, sent to the page exactly as written (the
// service's replies that the pages get as received, keys in the service's
// order). Whoever builds one has checked that it is valid JSON.
struct JsonText {
    std::string text;
};

// "action", "content", optional "options" (absent for a missing key or null).
// The transform's result text; "device not paired", "ai.failed".
boost::asio::awaitable<Result<std::string>> ai_transform(state::StateHandle state, std::string action,
                                                         std::string content, std::optional<json::Value> options);

// The service's prompt list as received; "not paired", HTTP client errors.
boost::asio::awaitable<Result<JsonText>> list_prompts(state::StateHandle state);

// "title", "actionKey", "systemPrompt". The new prompt as received.
boost::asio::awaitable<Result<JsonText>> create_prompt(state::StateHandle state, std::string title,
                                                       std::string action_key, std::string system_prompt);

// "promptId".
boost::asio::awaitable<Status> delete_prompt(state::StateHandle state, std::string prompt_id);

// "email", "password", "deviceName"; both pair the device and start the sync
// engine on success.
boost::asio::awaitable<Status> register_email(framework::AppHandle app, state::StateHandle state, std::string email,
                                              std::string password, std::string device_name);
boost::asio::awaitable<Status> login_email(framework::AppHandle app, state::StateHandle state, std::string email,
                                           std::string password, std::string device_name);

// "code", "deviceName".
boost::asio::awaitable<Status> pair_device(framework::AppHandle app, state::StateHandle state, std::string code,
                                           std::string device_name);

// The service's latest items, which also become the recent history.
boost::asio::awaitable<Result<std::vector<state::ClipItem>>> fetch_history(state::StateHandle state);

}  // namespace quillane::commands
