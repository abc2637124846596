/*
 * Holds the process-wide credential store behind a mutex, starting with NoStore, whose every call
 * fails. credential_store hands out a shared pointer, so a caller keeps the store it got even
 * after set_credential_store swaps it; passing null restores NoStore.
 */
#include "platform/credential_store.hpp"

#include <mutex>

namespace quillane::platform {
namespace {

class NoStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
        return fail("no credential store");
    }
    Status write(std::string_view, std::string_view, std::string_view) override { return fail("no credential store"); }
};

std::mutex store_mutex;
std::shared_ptr<CredentialStore> current_store = std::make_shared<NoStore>();

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(store_mutex);
    return current_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(store_mutex);
    current_store = store ? std::move(store) : std::make_shared<NoStore>();
}

}  // namespace quillane::platform
