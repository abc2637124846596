#pragma once
// Credential store on the freedesktop Secret Service (gnome-keyring, KeePassXC,
// KWallet's bridge) through libsecret. Entries are items of the default
// collection with the attributes "service" and "username".
//
// libsecret's sync calls can wait for ever (a locked collection shows an
// unlock prompt nobody answers, a hung daemon): each call here runs with a
// GCancellable that a watchdog cancels after the deadline, and then fails.

#include <chrono>

#include "platform/credential_store.hpp"

namespace quillane::platform::linux_desktop {

inline constexpr auto secret_service_timeout = std::chrono::seconds(5);

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout = secret_service_timeout);
    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
    Status write(std::string_view service, std::string_view user, std::string_view secret) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace quillane::platform::linux_desktop
