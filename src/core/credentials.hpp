#pragma once
// The program's two secrets, kept together as the JSON text of Credentials in
// the credential-store entry ("ai.vastrel.app", "credentials").
//
// After the first load a process-wide cache holds the record: readers get a
// copy, writers change the cache and write the whole record back. Older
// installations kept the values as two single-value entries ("device_token",
// "sync_passphrase"), migrated on the first load, or as plain files next to
// config.json, which are read but never written.
//
// Lock order: AppState before the credentials cache (only setup nests them);
// never take AppState while inside update_credentials' change.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillane::storage {

inline constexpr std::string_view CREDENTIAL_SERVICE = "ai.vastrel.app";

struct Credentials {
    std::optional<std::string> device_token;
    std::optional<std::string> sync_passphrase;

    bool operator==(const Credentials&) const = default;
};

// A handle on one entry (CREDENTIAL_SERVICE, user) of the process-wide store.
struct CredentialEntry {
    std::string user;
    Result<std::optional<std::string>> get_secret() const;
    Status set_secret(std::string_view secret) const;
};
Result<CredentialEntry> open_credential_entry(std::string_view user);

// The store's secret when the entry exists and reads (untrimmed, present even
// when empty); else the trimmed fallback file `user` in config.json's folder,
// absent when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_secret(const std::filesystem::path& config_path, std::string_view user);

// A copy of the cached record, loading (and migrating) it on the first call.
// A load during which the store failed is not a load: its record (whatever
// the fallback files gave) is returned but neither cached nor migrated, and
// the next call asks the store again.
Credentials load_credentials(const std::filesystem::path& config_path);

void credentials_to_json(const Credentials& credentials, std::string& out);
Result<Credentials> credentials_from_json(std::string_view text);

// Stores text as the secret of the entry "credentials"; never writes a file.
Status write_credentials(const std::filesystem::path& config_path, std::string_view text);

Status save_device_token(const std::filesystem::path& config_path, std::string_view token);

// What the cache holds after a write that failed.
enum class OnWriteFailure {
    keep,     // the change, for the rest of the run
    restore,  // the record as it was: the change is as if never made
};

// The pattern of every writer: load, lock the cache, change the record, write
// it whole, unlock. When the write fails the cache keeps the change, or the
// record as it was (on_failure). When the store cannot be read, the other
// field is unknown: nothing is changed or written, and the error is
// "credential store read failed: …".
Status update_credentials(const std::filesystem::path& config_path, const std::function<void(Credentials&)>& change,
                          OnWriteFailure on_failure = OnWriteFailure::keep);

namespace testing {
// Forgets the cache, as a new process would.
void reset_credentials_cache();
}  // namespace testing

}  // namespace quillane::storage
