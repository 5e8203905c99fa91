#include "secrets/keychain_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/text.hpp"
#include "util/thread_annotations.hpp"

namespace tavvel_lib::secrets {

namespace {

// Items carry the two attributes only; lookups match them whatever client stored the item.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.tavvel.app.Secret",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

// How long one keychain call may take before it is cancelled: an unlock prompt nobody can
// answer, or a bus that stopped answering, must not hold a command.
constexpr std::chrono::seconds kCallLimit{10};

// Cancels `cancellable` when the scope outlives `limit`.
class Watchdog {
  public:
    Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit] {
              util::UniqueMutexLock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this]() REQUIRES(mutex_) { return done_; }))
                  g_cancellable_cancel(cancellable);
          }) {}
    ~Watchdog() {
        {
            util::MutexLock lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    util::Mutex mutex_;
    std::condition_variable_any cv_;
    bool done_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

// A GCancellable that is released on every way out, with its watchdog.
struct BoundedCall {
    explicit BoundedCall(std::chrono::milliseconds limit = kCallLimit)
        : cancellable(g_cancellable_new()), watchdog(cancellable, limit) {}
    ~BoundedCall() { g_object_unref(cancellable); }
    GCancellable* cancellable;
    Watchdog watchdog;
};

std::string take_message(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

// The outcome of the start-up probe, shared with the probing thread, which may outlive a
// caller that stopped waiting.
struct Probe {
    util::Mutex mutex;
    std::condition_variable_any cv;
    bool done GUARDED_BY(mutex) = false;
    std::optional<std::string> failure GUARDED_BY(mutex);
    GCancellable* cancellable = g_cancellable_new();
    ~Probe() { g_object_unref(cancellable); }
};

// Deletes the items for `service` and `account` that were stored under another schema.
void drop_foreign_items(const std::string& service, const std::string& account,
                        GCancellable* cancellable) {
    GError* error = nullptr;
    GList* items =
        secret_password_search_sync(schema(), SECRET_SEARCH_ALL, cancellable, &error, "service",
                                    service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return;
    }
    for (GList* it = items; it; it = it->next) {
        if (!SECRET_IS_ITEM(it->data)) continue;
        auto* item = SECRET_ITEM(it->data);
        GHashTable* attributes = secret_item_get_attributes(item);
        const auto* kind =
            attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, "xdg:schema"))
                       : nullptr;
        const bool ours = kind && std::string_view(kind) == schema()->name;
        if (attributes) g_hash_table_unref(attributes);
        if (ours) continue;
        GError* ignored = nullptr;
        secret_item_delete_sync(item, cancellable, &ignored);
        if (ignored) g_error_free(ignored);
    }
    g_list_free_full(items, g_object_unref);
}

}  // namespace

Result<std::unique_ptr<KeychainStore>> KeychainStore::create(std::string service,
                                                             std::chrono::milliseconds limit) {
    auto probe = std::make_shared<Probe>();
    std::thread([probe, service] {
        GError* error = nullptr;
        std::optional<std::string> failure;
        // Opening a session is a real exchange with the service, not just a proxy object.
        SecretService* handle =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, probe->cancellable, &error);
        if (!handle) {
            failure = take_message(error);
        } else {
            // A test item a former run may have left; the outcome does not matter.
            GError* ignored = nullptr;
            secret_password_clear_sync(schema(), probe->cancellable, &ignored, "service",
                                       service.c_str(), "account", "__keychain_test__", nullptr);
            if (ignored) g_error_free(ignored);
            g_object_unref(handle);
        }
        util::MutexLock lock(probe->mutex);
        probe->failure = std::move(failure);
        probe->done = true;
        probe->cv.notify_all();
    }).detach();

    util::UniqueMutexLock lock(probe->mutex);
    if (!probe->cv.wait_for(lock, limit, [&]() REQUIRES(probe->mutex) { return probe->done; })) {
        g_cancellable_cancel(probe->cancellable);
        return fail("Failed to create keychain entry",
                    Error("the Secret Service did not answer within " +
                          std::to_string(limit.count()) + " ms"));
    }
    if (probe->failure) return fail("Failed to create keychain entry", Error(*probe->failure));
    return std::unique_ptr<KeychainStore>(new KeychainStore(std::move(service)));
}

Result<std::optional<std::string>> KeychainStore::get(std::string_view key) {
    const std::string account(key);
    BoundedCall call;
    GError* error = nullptr;
    SecretValue* found =
        secret_password_lookup_binary_sync(schema(), call.cancellable, &error, "service",
                                           service_.c_str(), "account", account.c_str(), nullptr);
    if (error) return fail("Keychain error: " + take_message(error));
    if (!found) return std::optional<std::string>{};
    gsize size = 0;
    const gchar* bytes = secret_value_get(found, &size);
    std::string value(bytes, size);
    secret_value_unref(found);
    // Another client may have stored bytes that are no text; they never reach a reply.
    if (!util::valid_utf8(value)) return fail("Invalid UTF-8 in secret");
    return std::optional<std::string>{std::move(value)};
}

Status KeychainStore::set(std::string_view key, std::string_view value) {
    const std::string account(key);
    const std::string label = service_ + " " + account;
    // The exact bytes: a value holding a NUL is not cut short.
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    BoundedCall call;
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, call.cancellable, &error,
        "service", service_.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(secret);
    if (!stored) return fail("Failed to set keychain password: " + take_message(error));
    // The service replaces only an item of the same schema; one another client made for the
    // same service and account would go on shadowing the new value, so it goes.
    drop_foreign_items(service_, account, call.cancellable);
    return ok();
}

Status KeychainStore::remove(std::string_view key) {
    const std::string account(key);
    BoundedCall call;
    GError* error = nullptr;
    // False without an error means there was no such item, which is success.
    secret_password_clear_sync(schema(), call.cancellable, &error, "service", service_.c_str(),
                               "account", account.c_str(), nullptr);
    if (error) return fail("Failed to delete from keychain: " + take_message(error));
    return ok();
}

}  // namespace tavvel_lib::secrets

namespace tavvel_lib::secrets {

Result<std::vector<std::string>> KeychainStore::list() {
    BoundedCall call;
    GError* error = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, call.cancellable,
                                               &error, "service", service_.c_str(), nullptr);
    if (error) return fail("Keychain error: " + take_message(error));
    std::vector<std::string> keys;
    for (GList* it = items; it; it = it->next) {
        GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(it->data));
        if (!attributes) continue;
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account")))
            keys.emplace_back(account);
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return keys;
}

}  // namespace tavvel_lib::secrets
