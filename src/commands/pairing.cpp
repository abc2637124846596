// pair_device: a login code from the browser sign-in becomes this device's token.

#include "base/text.hpp"
#include "commands/backend_calls.hpp"
#include "commands/device_fingerprint.hpp"
#include "commands/service_command_steps.hpp"
#include "commands/service_commands.hpp"
#include "core/credentials.hpp"
#include "sync/control.hpp"

namespace quillane::commands {

Status adopt_device_token(const framework::AppHandle& app, const state::StateHandle& state,
                          const std::filesystem::path& config_path, const std::string& device_token) {
    // The service has spent the code: a token that the store does not take
    // still pairs this run (the credentials cache holds it meanwhile), and
    // the caller learns that it will not outlive the run.
    Status saved = storage::save_device_token(config_path, device_token);
    state->with_state([&](state::AppState& s) { s.device_token = device_token; });
    sync::start_sync(app, state);
    return saved;
}

boost::asio::awaitable<Status> pair_device(framework::AppHandle app, state::StateHandle state, std::string code,
                                           std::string device_name) {
    struct Copied {
        std::string server_url;
        std::filesystem::path config_path;
    };
    const Copied copied = state->with_state([](state::AppState& s) { return Copied{s.server_url, s.config_path}; });
    // Before anything can fail, so a first attempt on a new installation
    // leaves its fingerprint saved whatever happens next.
    std::string fingerprint = ensure_device_fingerprint(copied.config_path);
    auto exchanged = co_await backend::exchange_login_code(
        copied.server_url, std::string(text::trim(code)), std::string(text::trim(device_name)), std::move(fingerprint));
    if (!exchanged) co_return fail(exchanged.error());
    co_return adopt_device_token(app, state, copied.config_path, exchanged->device_token);
}

}  // namespace quillane::commands
