// Placeholders for the service commands until their implementations land:
// every call is answered with an error, so the pages fail visibly.

#include "commands/service_commands.hpp"

namespace quillane::commands {
namespace {
// The single error text that every placeholder returns, sent to the pages as it stands.
constexpr std::string_view not_implemented = "not implemented";
}

// Each placeholder ignores its arguments, reads no AppState and makes no network call.
boost::asio::awaitable<Result<std::string>> ai_transform(state::StateHandle, std::string, std::string,
                                                         std::optional<json::Value>) {
    // No co_await precedes this, so the call finishes with the failure as soon as it is awaited.
    co_return fail(std::string(not_implemented));
}

boost::asio::awaitable<Result<JsonText>> list_prompts(state::StateHandle) {
    co_return fail(std::string(not_implemented));
}

boost::asio::awaitable<Result<JsonText>> create_prompt(state::StateHandle, std::string, std::string, std::string) {
    co_return fail(std::string(not_implemented));
}

boost::asio::awaitable<Status> delete_prompt(state::StateHandle, std::string) {
    co_return fail(std::string(not_implemented));
}

// With these placeholders no e-mail sign-in pairs the device or starts the sync engine.
boost::asio::awaitable<Status> register_email(framework::AppHandle, state::StateHandle, std::string, std::string,
                                              std::string) {
    co_return fail(std::string(not_implemented));
}

boost::asio::awaitable<Status> login_email(framework::AppHandle, state::StateHandle, std::string, std::string,
                                           std::string) {
    co_return fail(std::string(not_implemented));
}

// A login code given here is never exchanged, so the device token in AppState stays as it was.
boost::asio::awaitable<Status> pair_device(framework::AppHandle, state::StateHandle, std::string, std::string) {
    co_return fail(std::string(not_implemented));
}

// recent_history is left unchanged, since nothing is fetched.
boost::asio::awaitable<Result<std::vector<state::ClipItem>>> fetch_history(state::StateHandle) {
    co_return fail(std::string(not_implemented));
}

}  // namespace quillane::commands
