// The per-user key in the Secret Service. libsecret is opened with dlopen and its few entry
// points declared here, because the application must run (with the weaker fallback key) on
// machines that have no libsecret at all.
#include "platform/secret_key_store.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "pure/base64.hpp"

namespace tolvarin::platform {
namespace {

// The public layout of libsecret's schema types (libsecret/secret-schema.h), stable since 0.7.
enum LsSchemaAttributeType { kLsAttributeString = 0 };
struct LsSchemaAttribute {
    const gchar* name;
    LsSchemaAttributeType type;
};
struct LsSchema {
    const gchar* name;
    int flags;
    LsSchemaAttribute attributes[32];
    gint reserved;
    gpointer reserved1, reserved2, reserved3, reserved4, reserved5, reserved6, reserved7;
};

using LookupFn = gchar* (*)(const LsSchema*, GHashTable*, GCancellable*, GError**);
using StoreFn = gboolean (*)(const LsSchema*, GHashTable*, const gchar* collection,
                             const gchar* label, const gchar* password, GCancellable*, GError**);
using FreeFn = void (*)(gchar*);

constexpr const char* kLibrary = "libsecret-1.so.0";
constexpr const char* kSchemaName = "com.tolvarin-desktop.app.SecretStoreKey";
constexpr const char* kAttribute = "purpose";
constexpr const char* kAttributeValue = "secret-store-key";
constexpr const char* kLabel = "Tolvarin secret store key";

const LsSchema& schema() {
    static const LsSchema s = [] {
        LsSchema v{};
        v.name = kSchemaName;
        v.flags = 0;
        v.attributes[0] = {kAttribute, kLsAttributeString};
        v.attributes[1] = {nullptr, kLsAttributeString};
        return v;
    }();
    return s;
}

struct HashTableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

std::string error_text(GError* e, const char* what) {
    return e != nullptr && e->message != nullptr ? std::string(what) + ": " + e->message
                                                 : std::string(what) + " failed";
}

// The libsecret entry points, loaded once and kept for the life of the process.
struct Api {
    LookupFn lookup = nullptr;
    StoreFn store = nullptr;
    FreeFn free = nullptr;
};

// Looks the key up, or makes and stores a new one. Blocks on D-Bus (and on any dialog the
// keyring shows) until the keyring answers or `cancellable` is cancelled.
std::expected<pure::SecretBytes, std::string> fetch_or_create(const Api& api,
                                                              GCancellable* cancellable) {
    std::unique_ptr<GHashTable, HashTableFree> attrs(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attrs.get(), const_cast<char*>(kAttribute),
                        const_cast<char*>(kAttributeValue));

    GError* raw_error = nullptr;
    gchar* found = api.lookup(&schema(), attrs.get(), cancellable, &raw_error);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (error) return std::unexpected(error_text(error.get(), "keyring lookup"));
    if (found != nullptr) {
        auto decoded = util::base64_decode(found);
        api.free(found);  // wipes the text
        if (decoded && decoded->size() == kUserKeySize) {
            pure::SecretBytes key(*decoded);
            OPENSSL_cleanse(decoded->data(), decoded->size());
            return key;
        }
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        // A damaged entry is replaced: the secrets it sealed are lost either way.
    }
    pure::SecretBytes key(kUserKeySize);
    secure_random(key.span());
    std::string text = util::base64_encode(key.span());
    raw_error = nullptr;
    const gboolean stored =
        api.store(&schema(), attrs.get(), "default", kLabel, text.c_str(), cancellable, &raw_error);
    OPENSSL_cleanse(text.data(), text.size());
    error.reset(raw_error);
    if (!stored || error) return std::unexpected(error_text(error.get(), "keyring store"));
    return key;
}

// One keyring request, shared by the caller and the thread that waits on D-Bus, so that the
// caller can give up on it: the thread then finishes alone and drops its result.
struct Request {
    Api api;
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::expected<pure::SecretBytes, std::string>> result;  // guarded by mutex

    ~Request() { g_object_unref(cancellable); }
};

void run_request(const std::shared_ptr<Request>& request) {
    auto result = fetch_or_create(request->api, request->cancellable);
    std::lock_guard lock(request->mutex);
    request->result = std::move(result);
    request->answered.notify_all();
}

class KeyringKeyStore final : public SecretKeyStore {
  public:
    std::expected<pure::SecretBytes, std::string> user_key() override {
        std::lock_guard lock(mutex_);
        if (unavailable_) return std::unexpected(*unavailable_);
        auto key = fetch_bounded();
        if (!key) unavailable_ = key.error();
        return key;
    }

  private:
    std::expected<pure::SecretBytes, std::string> fetch_bounded() {
        if (library_ == nullptr) {
            library_ = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
            if (library_ == nullptr)
                return std::unexpected(std::string("load libsecret: ") + ::dlerror());
            api_.lookup =
                reinterpret_cast<LookupFn>(::dlsym(library_, "secret_password_lookupv_sync"));
            api_.store =
                reinterpret_cast<StoreFn>(::dlsym(library_, "secret_password_storev_sync"));
            api_.free = reinterpret_cast<FreeFn>(::dlsym(library_, "secret_password_free"));
            if (!api_.lookup || !api_.store || !api_.free)
                return std::unexpected(std::string("libsecret lacks the password API"));
        }
        // The blocking calls run on a thread of their own that owns everything it touches
        // (the request; the library stays loaded and the schema is static), so that it may be
        // left behind when the keyring does not answer in time. At most one is ever left:
        // after that the store is unavailable for the life of the process.
        auto request = std::make_shared<Request>();
        request->api = api_;
        std::thread(run_request, request).detach();
        std::unique_lock lock(request->mutex);
        if (!request->answered.wait_for(lock, kKeyringAnswerLimit,
                                        [&] { return request->result.has_value(); })) {
            g_cancellable_cancel(request->cancellable);
            return std::unexpected(
                fmt::format("the keyring did not answer within {} s", kKeyringAnswerLimit.count()));
        }
        return std::move(*request->result);
    }

    std::mutex mutex_;
    void* library_ = nullptr;  // kept loaded for the life of the process
    Api api_;
    std::optional<std::string> unavailable_;
};

class NullKeyStore final : public SecretKeyStore {
  public:
    std::expected<pure::SecretBytes, std::string> user_key() override {
        return std::unexpected(std::string("no keyring configured"));
    }
};

}  // namespace

std::shared_ptr<SecretKeyStore> keyring_secret_key_store() {
    static const auto store = std::make_shared<KeyringKeyStore>();
    return store;
}

std::shared_ptr<SecretKeyStore> null_secret_key_store() {
    return std::make_shared<NullKeyStore>();
}

}  // namespace tolvarin::platform
