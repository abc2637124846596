#include "platform/linux/secret_service_store.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "base/text.hpp"

namespace quillane::platform::linux_desktop {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "net.quillane.app.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Cancels a GCancellable when the deadline passes before done() is called.
class Watchdog {
public:
    Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
        : thread_([this, cancellable, timeout] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::string error_text(GError* error, const char* what) {
    std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return message;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service, std::string_view user) {
    const std::string service_s(service), user_s(user);
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar* secret = nullptr;
    bool locked = false;
    {
        Watchdog watchdog(cancellable, timeout_);
        secret = secret_password_lookup_sync(schema(), cancellable, &error, "service", service_s.c_str(),
                                             "username", user_s.c_str(), nullptr);
        // A lookup in a locked collection whose unlock prompt is dismissed or
        // cannot be shown (no prompter at login, no display) gives no secret
        // and no error, as for a missing entry. Telling the two apart matters:
        // a missing entry may be written afresh, an unreadable one must not.
        if (!error && !secret) {
            GHashTable* attributes = secret_attributes_build(schema(), "service", service_s.c_str(), "username",
                                                             user_s.c_str(), nullptr);
            GList* items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL,
                                                      cancellable, &error);
            g_hash_table_unref(attributes);
            locked = items != nullptr;
            g_list_free_full(items, g_object_unref);
        }
    }
    g_object_unref(cancellable);
    if (error) return fail(error_text(error, "secret service lookup failed"));
    if (locked) return fail("secret service lookup failed: the entry exists but is locked");
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    if (!text::is_valid_utf8(value)) return fail("stored secret is not valid UTF-8");
    return std::optional<std::string>{std::move(value)};
}

Status SecretServiceStore::write(std::string_view service, std::string_view user, std::string_view secret) {
    const std::string service_s(service), user_s(user), secret_s(secret);
    const std::string label = user_s + "." + service_s;
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gboolean stored = FALSE;
    {
        Watchdog watchdog(cancellable, timeout_);
        stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_s.c_str(),
                                            cancellable, &error, "service", service_s.c_str(), "username",
                                            user_s.c_str(), nullptr);
    }
    g_object_unref(cancellable);
    if (!stored) return fail(error_text(error, "secret service store failed"));
    return {};
}

}  // namespace quillane::platform::linux_desktop
