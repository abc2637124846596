#include "core/credentials.hpp"

#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "platform/credential_store.hpp"

namespace quillane::storage {
namespace {

// CREDENTIALS_CACHE: not loaded until the first load_credentials.
struct CredentialsCache {
    std::mutex mutex;
    std::optional<Credentials> record;
};

CredentialsCache& CREDENTIALS_CACHE() {
    static CredentialsCache cache;
    return cache;
}

std::filesystem::path fallback_file(const std::filesystem::path& config_path, std::string_view user) {
    return config_path.parent_path() / std::string(user);
}

// A secret as read_secret gives it, and whether the store failed on the way
// (the value then came from the fallback file, if any).
struct SecretRead {
    std::optional<std::string> value;
    std::optional<std::string> store_error;
};

SecretRead read_secret_checked(const std::filesystem::path& config_path, std::string_view user);

// The stored record, read afresh. A store failure on any of the reads makes
// the record uncertain: the store may hold values that the fallback files do
// not, so such a record is neither migrated nor cached, and no writer may
// write it back (it would erase the other secret).
struct StoredRecord {
    Credentials record;
    std::optional<std::string> store_error;
};

StoredRecord read_stored(const std::filesystem::path& config_path) {
    StoredRecord stored;
    auto current = read_secret_checked(config_path, "credentials");
    stored.store_error = std::move(current.store_error);
    if (current.value) {
        // An undecodable entry counts as empty; the older entries are then
        // not consulted, so nothing can overwrite what the user has stored.
        stored.record = credentials_from_json(*current.value).value_or(Credentials{});
        return stored;
    }
    auto token = read_secret_checked(config_path, "device_token");
    auto passphrase = read_secret_checked(config_path, "sync_passphrase");
    if (!stored.store_error) stored.store_error = token.store_error ? token.store_error : passphrase.store_error;
    stored.record = Credentials{std::move(token.value), std::move(passphrase.value)};
    if (!stored.store_error && (stored.record.device_token || stored.record.sync_passphrase)) {
        std::string text;
        credentials_to_json(stored.record, text);
        (void)write_credentials(config_path, text);  // a failure migrates again next start
    }
    return stored;
}

// The cached record, filling the cache when the store can be read; the
// caller holds the cache's mutex. An uncertain record comes with the store's
// error and leaves the cache not loaded, so the next call asks the store again.
StoredRecord load_locked(CredentialsCache& cache, const std::filesystem::path& config_path) {
    if (cache.record) return {*cache.record, std::nullopt};
    StoredRecord stored = read_stored(config_path);
    if (!stored.store_error) cache.record = stored.record;
    return stored;
}

SecretRead read_secret_checked(const std::filesystem::path& config_path, std::string_view user) {
    SecretRead read;
    if (auto entry = open_credential_entry(user)) {
        auto secret = entry->get_secret();
        if (secret && *secret) {
            read.value = std::move(**secret);
            return read;
        }
        if (!secret) read.store_error = secret.error();
    } else {
        read.store_error = entry.error();
    }
    auto content = read_utf8_file(fallback_file(config_path, user));
    if (!content) return read;
    const auto trimmed = text::trim(*content);
    if (!trimmed.empty()) read.value = std::string(trimmed);
    return read;
}

}  // namespace

Result<std::optional<std::string>> CredentialEntry::get_secret() const {
    return platform::credential_store()->read(CREDENTIAL_SERVICE, user);
}

Status CredentialEntry::set_secret(std::string_view secret) const {
    return platform::credential_store()->write(CREDENTIAL_SERVICE, user, secret);
}

Result<CredentialEntry> open_credential_entry(std::string_view user) {
    if (user.empty()) return fail("empty user name");
    return CredentialEntry{std::string(user)};
}

std::optional<std::string> read_secret(const std::filesystem::path& config_path, std::string_view user) {
    return read_secret_checked(config_path, user).value;
}

Credentials load_credentials(const std::filesystem::path& config_path) {
    auto& cache = CREDENTIALS_CACHE();
    std::lock_guard lock(cache.mutex);
    return load_locked(cache, config_path).record;
}

void credentials_to_json(const Credentials& credentials, std::string& out) {
    out.append("{\"device_token\":");
    json::append_optional(out, credentials.device_token);
    out.append(",\"sync_passphrase\":");
    json::append_optional(out, credentials.sync_passphrase);
    out.push_back('}');
}

Result<Credentials> credentials_from_json(std::string_view text) {
    auto value = json::parse_record_text(text);
    if (!value) return Error{value.error()};
    auto view = json::RecordView::open(*value, {"device_token", "sync_passphrase"});
    if (!view) return Error{view.error()};
    auto token = json::optional_string(view->field(0));
    auto passphrase = json::optional_string(view->field(1));
    if (!token || !passphrase) return fail("wrong type");
    return Credentials{*token, *passphrase};
}

Status write_credentials(const std::filesystem::path&, std::string_view text) {
    auto entry = open_credential_entry("credentials");
    if (!entry) return Error{entry.error()};
    if (Status s = entry->set_secret(text); !s) return fail("credential store write failed: " + s.error());
    return {};
}

Status update_credentials(const std::filesystem::path& config_path, const std::function<void(Credentials&)>& change,
                          OnWriteFailure on_failure) {
    auto& cache = CREDENTIALS_CACHE();
    std::lock_guard lock(cache.mutex);
    if (auto stored = load_locked(cache, config_path); stored.store_error) {
        return fail("credential store read failed: " + *stored.store_error);
    }
    Credentials& record = *cache.record;
    const Credentials before = record;
    change(record);
    std::string text;
    credentials_to_json(record, text);
    Status written = write_credentials(config_path, text);
    if (!written && on_failure == OnWriteFailure::restore) record = before;
    return written;
}

Status save_device_token(const std::filesystem::path& config_path, std::string_view token) {
    return update_credentials(config_path, [&](Credentials& c) { c.device_token = std::string(token); });
}

namespace testing {
void reset_credentials_cache() {
    auto& cache = CREDENTIALS_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.record.reset();
}
}  // namespace testing

}  // namespace quillane::storage
