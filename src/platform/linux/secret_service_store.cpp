#include "platform/linux/secret_service_store.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "base/text.hpp"

namespace quillane::platform::linux_desktop {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"net.quillane.app.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Cancels a GCancellable when the deadline passes before done() is called.
// While the service shows the user a prompt (to create or unlock a keyring)
// the deadline is the user's: a prompt that a time-out withdrew would lose
// what the user is typing into it.
class Watchdog {
public:
    Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout,
             std::chrono::milliseconds prompt_timeout = std::chrono::milliseconds::zero())
        : timeout_(timeout),
          prompt_timeout_(prompt_timeout),
          deadline_(Clock::now() + timeout),
          thread_([this, cancellable] {
              std::unique_lock lock(mutex_);
              while (!done_) {
                  if (Clock::now() >= deadline_) {
                      g_cancellable_cancel(cancellable);
                      return;
                  }
                  cv_.wait_until(lock, deadline_);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

    void prompt_opened() { restart(prompt_timeout_); }
    void prompt_closed() { restart(timeout_); }

private:
    using Clock = std::chrono::steady_clock;

    void restart(std::chrono::milliseconds timeout) {
        {
            std::lock_guard lock(mutex_);
            deadline_ = Clock::now() + timeout;
        }
        cv_.notify_one();
    }

    const std::chrono::milliseconds timeout_;
    const std::chrono::milliseconds prompt_timeout_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Clock::time_point deadline_;
    bool done_ = false;
    std::thread thread_;
};

// A SecretService whose prompts tell the call's watchdog when they open and
// close. libsecret runs a sync call's steps on the calling thread, and every
// prompt of a call goes through the service's prompt_async.
constexpr const char* watchdog_key = "quillane-watchdog";
void (*parent_prompt_async)(SecretService*, SecretPrompt*, const GVariantType*, GCancellable*, GAsyncReadyCallback,
                            gpointer) = nullptr;

struct PromptCall {
    Watchdog* watchdog;
    GAsyncReadyCallback callback;
    gpointer user_data;
};

void prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PromptCall> call(static_cast<PromptCall*>(data));
    if (call->watchdog) call->watchdog->prompt_closed();
    call->callback(source, result, call->user_data);
}

void prompt_noting(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                   GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    auto* watchdog = static_cast<Watchdog*>(g_object_get_data(G_OBJECT(self), watchdog_key));
    if (watchdog) watchdog->prompt_opened();
    parent_prompt_async(self, prompt, return_type, cancellable, prompt_done,
                        new PromptCall{watchdog, callback, user_data});
}

void prompt_aware_class_init(gpointer klass, gpointer) {
    auto* service_class = static_cast<SecretServiceClass*>(klass);
    parent_prompt_async = service_class->prompt_async;
    service_class->prompt_async = prompt_noting;
}

GType prompt_aware_service_type() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(SECRET_TYPE_SERVICE, "QuillanePromptAwareService", query.class_size,
                                             prompt_aware_class_init, query.instance_size, nullptr, GTypeFlags{});
    }();
    return type;
}

std::string error_text(GError* error, const char* what) {
    std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return message;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_timeout)
    : timeout_(timeout), prompt_timeout_(prompt_timeout) {}

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service, std::string_view user) {
    const std::string service_s(service), user_s(user);
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar* secret = nullptr;
    bool locked = false;
    {
        Watchdog watchdog(cancellable, timeout_);
        secret = secret_password_lookup_sync(schema(), cancellable, &error, "service", service_s.c_str(), "username",
                                             user_s.c_str(), nullptr);
        // A lookup in a locked collection whose unlock prompt is dismissed or
        // cannot be shown (no prompter at login, no display) gives no secret
        // and no error, as for a missing entry. Telling the two apart matters:
        // a missing entry may be written afresh, an unreadable one must not.
        if (!error && !secret) {
            GHashTable* attributes =
                secret_attributes_build(schema(), "service", service_s.c_str(), "username", user_s.c_str(), nullptr);
            GList* items =
                secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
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
    bool cancelled = false;
    {
        Watchdog watchdog(cancellable, timeout_, prompt_timeout_);
        // A service object of its own (the connection to the bus is shared),
        // so that its prompts reach this call's watchdog. Storing into the
        // default collection creates it when there is none yet, which the
        // keyring asks the user about.
        GObject* opened = G_OBJECT(secret_service_open_sync(prompt_aware_service_type(), nullptr,
                                                            SECRET_SERVICE_OPEN_SESSION, cancellable, &error));
        if (opened) {
            g_object_set_data(opened, watchdog_key, &watchdog);
            SecretValue* value = secret_value_new(secret_s.c_str(), -1, "text/plain");
            GHashTable* attributes =
                secret_attributes_build(schema(), "service", service_s.c_str(), "username", user_s.c_str(), nullptr);
            stored = secret_service_store_sync(SECRET_SERVICE(opened), schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), value, cancellable, &error);
            g_hash_table_unref(attributes);
            secret_value_unref(value);
            g_object_set_data(opened, watchdog_key, nullptr);
            g_object_unref(opened);
        }
        cancelled = g_cancellable_is_cancelled(cancellable);
    }
    g_object_unref(cancellable);
    if (stored) return {};
    if (cancelled) {
        if (error) g_error_free(error);
        return fail("secret service store failed: no answer in time");
    }
    return fail(error_text(error, "secret service store failed"));
}

}  // namespace quillane::platform::linux_desktop
