#include "core/credentials.hpp"

#include <mutex>

#include "core/config.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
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

// Fills the cache; the caller holds its mutex.
Credentials& load_locked(CredentialsCache& cache, const std::filesystem::path& config_path) {
    if (cache.record) return *cache.record;
    Credentials record;
    if (auto stored = read_secret(config_path, "credentials")) {
        // An undecodable entry counts as empty; the older entries are then
        // not consulted, so nothing can overwrite what the user has stored.
        record = credentials_from_json(*stored).value_or(Credentials{});
    } else {
        record.device_token = read_secret(config_path, "device_token");
        record.sync_passphrase = read_secret(config_path, "sync_passphrase");
        if (record.device_token || record.sync_passphrase) {
            std::string text;
            credentials_to_json(record, text);
            (void)write_credentials(config_path, text);  // a failure migrates again next start
        }
    }
    cache.record = std::move(record);
    return *cache.record;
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
    if (auto entry = open_credential_entry(user)) {
        if (auto secret = entry->get_secret(); secret && *secret) return **secret;
    }
    auto content = read_utf8_file(fallback_file(config_path, user));
    if (!content) return std::nullopt;
    const auto trimmed = text::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Credentials load_credentials(const std::filesystem::path& config_path) {
    auto& cache = CREDENTIALS_CACHE();
    std::lock_guard lock(cache.mutex);
    return load_locked(cache, config_path);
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

Status update_credentials(const std::filesystem::path& config_path,
                          const std::function<void(Credentials&)>& change) {
    auto& cache = CREDENTIALS_CACHE();
    std::lock_guard lock(cache.mutex);
    Credentials& record = load_locked(cache, config_path);
    change(record);
    std::string text;
    credentials_to_json(record, text);
    return write_credentials(config_path, text);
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
