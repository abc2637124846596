#pragma once
// Pieces of the service commands (service_commands.hpp) that are reached on
// their own: the e-mail sign-in routine behind register_email and
// login_email, the step that pairing and sign-in end with, and their numbers.
// The contract of service_commands.hpp holds here too.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "commands/backend_calls.hpp"
#include "core/app_state.hpp"
#include "framework/app.hpp"

namespace quillane::commands {

// The e-mail sign-in's device name when the trimmed name is empty.
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Desktop";
// Items asked of the service's history, and the most that become the recent history.
inline constexpr std::size_t HISTORY_LIMIT = 50;
static_assert(HISTORY_LIMIT == state::RECENT_HISTORY_CAP);

// The account call in the given mode, then the device registration with the
// account's access token (held for that call only, never stored or logged),
// then adopt_device_token. The fingerprint is made only after the account
// call succeeded, so a refused sign-in leaves config.json alone.
boost::asio::awaitable<Status> sign_in_with_email(framework::AppHandle app, state::StateHandle state,
                                                  backend::AccountMode mode, std::string email, std::string password,
                                                  std::string device_name);

// Stores a new device token in the credential store, then puts it into
// AppState in place of any earlier one and starts the sync engine, which
// supersedes a session of the earlier token. A failed store still pairs for
// this run and returns the store's error ("credential store …"). Blocks on
// the credential store (also while its keyring asks the user); takes the
// AppState lock only to set the token.
Status adopt_device_token(const framework::AppHandle& app, const state::StateHandle& state,
                          const std::filesystem::path& config_path, const std::string& device_token);

}  // namespace quillane::commands
