#pragma once
// The OS credential store: generic secrets addressed by a service name and a
// user name.
//
// Contract: every call may block (D-Bus on Linux) but returns within the
// store's own deadline; any thread may call; no lock of the caller's may be
// AppState's. read() gives absent when the entry does not exist and an error
// when the store failed or the secret is not valid text; write() replaces the
// entry's secret whole.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillane::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view user) = 0;
    virtual Status write(std::string_view service, std::string_view user, std::string_view secret) = 0;
};

// The process-wide store. Until set_credential_store() has been called it is
// a store that fails every call (so a program without a store falls back to
// the files next to config.json).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace quillane::platform
