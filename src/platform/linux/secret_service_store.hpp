#pragma once
// Credential store on the freedesktop Secret Service (gnome-keyring, KeePassXC,
// KWallet's bridge) through libsecret. Entries are items of the default
// collection with the attributes "service" and "username".
//
// libsecret's sync calls can wait for ever (a locked collection shows an
// unlock prompt nobody answers, a hung daemon): each call here runs with a
// GCancellable that a watchdog cancels after the deadline, and then fails.
// A write may need the user: where no default collection exists yet (a
// session without PAM unlocking, a plain window-manager desktop) the keyring
// asks for a password for a new one. While such a prompt is open the write
// waits up to prompt_timeout for the user's answer instead; the daemon's own
// steps before and after it keep the short deadline.

#include <chrono>

#include "platform/credential_store.hpp"

namespace quillane::platform::linux_desktop {

inline constexpr auto secret_service_timeout = std::chrono::seconds(5);
// Long enough to read the keyring's dialog and choose a password twice; a
// user who walked away gets the failure after it (the caller's work waits).
inline constexpr auto secret_service_prompt_timeout = std::chrono::minutes(2);

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout = secret_service_timeout,
                                std::chrono::milliseconds prompt_timeout = secret_service_prompt_timeout);
    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
    Status write(std::string_view service, std::string_view user, std::string_view secret) override;

private:
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds prompt_timeout_;
};

}  // namespace quillane::platform::linux_desktop
