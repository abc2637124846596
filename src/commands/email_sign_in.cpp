// register_email and login_email: an e-mail account's sign-in pairs this device.

#include "base/text.hpp"
#include "commands/backend_calls.hpp"
#include "commands/device_fingerprint.hpp"
#include "commands/service_command_steps.hpp"
#include "commands/service_commands.hpp"

namespace quillane::commands {

boost::asio::awaitable<Status> sign_in_with_email(framework::AppHandle app, state::StateHandle state,
                                                  backend::AccountMode mode, std::string email, std::string password,
                                                  std::string device_name) {
    struct Copied {
        std::string server_url;
        std::filesystem::path config_path;
    };
    // Both fields are copied in one locked step before any co_await, so the lock is never held
    // over the network; a server URL changed during the awaits does not affect this call.
    const Copied copied = state->with_state([](state::AppState& s) { return Copied{s.server_url, s.config_path}; });
    // Only the e-mail is trimmed; the password goes to the service exactly as typed.
    auto access_token = co_await backend::authenticate_account(copied.server_url, mode, std::string(text::trim(email)),
                                                               std::move(password));
    // The service's error text becomes the reply unchanged.
    if (!access_token) co_return fail(access_token.error());

    std::string name(text::trim(device_name));
    // A name of only white space, such as "  ", trims to empty and becomes "Desktop".
    if (name.empty()) name = DEFAULT_DEVICE_NAME;
    std::string fingerprint = ensure_device_fingerprint(copied.config_path);
    // The access token is moved into this call and goes out of scope with this coroutine.
    auto registered = co_await backend::register_device(copied.server_url, std::move(*access_token), std::move(name),
                                                        std::move(fingerprint));
    if (!registered) co_return fail(registered.error());
    // The device is paired and sync started even when this returns the credential store's error.
    co_return adopt_device_token(app, state, copied.config_path, registered->device_token);
}

boost::asio::awaitable<Status> register_email(framework::AppHandle app, state::StateHandle state, std::string email,
                                              std::string password, std::string device_name) {
    // register_email and login_email differ only in the AccountMode they pass.
    co_return co_await sign_in_with_email(std::move(app), std::move(state), backend::AccountMode::register_account,
                                          std::move(email), std::move(password), std::move(device_name));
}

boost::asio::awaitable<Status> login_email(framework::AppHandle app, state::StateHandle state, std::string email,
                                           std::string password, std::string device_name) {
    co_return co_await sign_in_with_email(std::move(app), std::move(state), backend::AccountMode::login,
                                          std::move(email), std::move(password), std::move(device_name));
}

}  // namespace quillane::commands
