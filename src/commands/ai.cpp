// ai_transform and the custom prompts: the service runs the AI actions and
// keeps the prompts; these commands only forward them.

#include <optional>

#include "commands/backend_calls.hpp"
#include "commands/service_commands.hpp"

namespace quillane::commands {
namespace {

// Owned copies of the two AppState fields each command below needs, so that nothing refers into
// the shared state across the awaits.
struct Copied {
    std::string server_url;
    std::optional<std::string> device_token;
};

Copied copy_service_fields(state::SharedState& state) {
    return state.with_state([](state::AppState& s) { return Copied{s.server_url, s.device_token}; });
}

// The failure text of the three prompt commands. ai_transform fails with "device not paired"
// instead.
constexpr std::string_view not_paired = "not paired";

}  // namespace

// An unpaired device fails before any request is made. On success the result is the service's
// "result" string, unchanged.
boost::asio::awaitable<Result<std::string>> ai_transform(state::StateHandle state, std::string action,
                                                         std::string content, std::optional<json::Value> options) {
    const Copied copied = copy_service_fields(*state);
    if (!copied.device_token) co_return fail("device not paired");
    auto result = co_await backend::request_transform(copied.server_url, *copied.device_token, std::move(action),
                                                      std::move(content), std::move(options));
    // The popup translates this one key; the detail of a refused transform
    // has gone to the log.
    if (!result) co_return fail("ai.failed");
    co_return std::move(*result);
}

// The prompt list is passed on as the compact JSON text request_prompts returns, wrapped as
// JsonText. A failure text is passed on as given, not replaced by a key.
boost::asio::awaitable<Result<JsonText>> list_prompts(state::StateHandle state) {
    const Copied copied = copy_service_fields(*state);
    if (!copied.device_token) co_return fail(std::string(not_paired));
    auto text = co_await backend::request_prompts(copied.server_url, *copied.device_token);
    if (!text) co_return fail(text.error());
    co_return JsonText{std::move(*text)};
}

// The service's reply to the creation is forwarded as compact JSON text, and its failure text is
// passed through.
boost::asio::awaitable<Result<JsonText>> create_prompt(state::StateHandle state, std::string title,
                                                       std::string action_key, std::string system_prompt) {
    const Copied copied = copy_service_fields(*state);
    if (!copied.device_token) co_return fail(std::string(not_paired));
    auto text = co_await backend::submit_prompt(copied.server_url, *copied.device_token, std::move(title),
                                                std::move(action_key), std::move(system_prompt));
    if (!text) co_return fail(text.error());
    co_return JsonText{std::move(*text)};
}

// The Status of remove_prompt is returned as it is, including its failure text.
boost::asio::awaitable<Status> delete_prompt(state::StateHandle state, std::string prompt_id) {
    const Copied copied = copy_service_fields(*state);
    if (!copied.device_token) co_return fail(std::string(not_paired));
    co_return co_await backend::remove_prompt(copied.server_url, *copied.device_token, std::move(prompt_id));
}

}  // namespace quillane::commands
