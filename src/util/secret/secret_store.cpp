// Salt handling, key derivation and the read/write/delete operations of sealed secrets.
#include "util/secret/secret_store.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/random.hpp"
#include "pure/base64.hpp"
#include "pure/blake3.hpp"
#include "pure/utf8.hpp"
#include "util/secret/secret_seal.hpp"
#include "util/system/machine_id.hpp"

namespace tolvarin::util::secret {
namespace {

// Reads, writes and deletes encrypted text entries in a Store, deriving the keys anew for each
// read or write. Both paths go through candidate_keys, which gets the salt from salt_text and
// mixes it with an identity text in derive. Writing seals with the first key of that list, while
// reading tries the keys in order until one opens the value. The process shares one key source and
// one warning flag, and set_key_store replaces the first and resets the second.
constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::store";
constexpr std::size_t kSaltSize = 32;

// The salt's read-or-create is exclusive for the process; the hashing and sealing run outside.
std::mutex g_salt_mutex;

std::mutex g_key_store_mutex;
// Null until key_store() first needs it; read and replaced only under g_key_store_mutex.
std::shared_ptr<platform::SecretKeyStore> g_key_store;
std::atomic<bool> g_warned_no_keyring{false};

// Hands out a shared pointer taken under the lock, so a caller keeps its key source alive even if
// set_key_store swaps it meanwhile. Because null means "not chosen yet", installing a null pointer
// brings the keyring back on the next call.
std::shared_ptr<platform::SecretKeyStore> key_store() {
    std::lock_guard lock(g_key_store_mutex);
    if (!g_key_store) g_key_store = platform::keyring_secret_key_store();
    return g_key_store;
}

// The salt entry's compact JSON text, creating the entry first when it is missing.
std::expected<std::string, SecretError> salt_text(store::Store& store) {
    // Held across the lookup, the creation and the save, so two first callers cannot each make a
    // salt and derive different keys. store.set runs the change listener under this lock, so a
    // listener must not derive a key itself.
    std::lock_guard lock(g_salt_mutex);
    for (;;) {
        // dump() keeps the JSON quotes, and they are part of the hashed text. Hashing the bare
        // string instead would change every key and leave existing secrets unreadable. After a
        // creation the loop comes back here, so the first call and later ones return the text by
        // the same path.
        if (auto salt = store.get(kSaltKey)) return salt->dump();
        std::vector<std::uint8_t> bytes(kSaltSize);
        platform::secure_random(bytes);
        store.set(std::string(kSaltKey), base64_encode(bytes));
        auto saved = store.save();
        if (!saved) {
            return std::unexpected(
                SecretError::caused(SecretError::Kind::SaltSave, core::ErrorSource(saved.error())));
        }
    }
}

// Hashes the two texts back to back with no separator. Their order and exact bytes fix the key, so
// changing either makes stored secrets impossible to open.
pure::SecretBytes derive(std::string_view salt_json, std::string_view identity) {
    Blake3 h;
    h.update(salt_json);
    h.update(identity);
    auto digest = h.finalize();
    pure::SecretBytes key(digest);
    // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

// The machine-bound key: from the salt and the machine identifier, or from the salt twice on a
// machine without an identifier, so that secrets sealed before stay readable where no keyring
// answers.
pure::SecretBytes machine_bound_key(std::string_view salt_json) {
    const auto& id = system::machine_identifier();
    return derive(salt_json, id ? std::string_view(*id) : salt_json);
}

// The keys to try, best first: the keyring-bound key when a keyring answers, then the
// machine-bound key. Only the first one seals.
std::expected<std::vector<pure::SecretBytes>, SecretError> candidate_keys(store::Store& store) {
    auto salt = salt_text(store);
    if (!salt) return core::fail(std::move(salt));
    std::vector<pure::SecretBytes> keys;
    auto user_key = key_store()->user_key();
    if (user_key) {
        std::string identity = base64_encode(user_key->span());
        keys.push_back(derive(*salt, identity));
        OPENSSL_cleanse(identity.data(), identity.size());
    } else if (!g_warned_no_keyring.exchange(true)) {
        TLOG_WARN(kTarget,
                  "secret store: no keyring available ({}); secrets are bound to the machine "
                  "identifier only",
                  user_key.error());
    }
    // Added in both cases, so the list is never empty: two keys with a keyring, one without.
    // secret_key_init and read_secret rely on that.
    keys.push_back(machine_bound_key(*salt));
    return keys;
}

}  // namespace

void set_key_store(std::shared_ptr<platform::SecretKeyStore> store) {
    std::lock_guard lock(g_key_store_mutex);
    g_key_store = std::move(store);
    // A newly installed source may fail for its own reason, so the warning may appear once more.
    g_warned_no_keyring = false;
}

std::expected<pure::SecretBytes, SecretError> secret_key_init(store::Store& store) {
    auto keys = candidate_keys(store);
    if (!keys) return core::fail(std::move(keys));
    return std::move(keys->front());
}

std::expected<core::SecretString, SecretError> read_secret(store::Store& store,
                                                           std::string_view key) {
    using Kind = SecretError::Kind;
    auto value = store.get(key);
    if (!value) return std::unexpected(SecretError::with_key(Kind::NotFound, key));
    if (!value->is_string()) return std::unexpected(SecretError::not_string());
    auto sealed = base64_decode(value->get_ref<const std::string&>());
    if (!sealed) {
        return std::unexpected(
            SecretError::caused(Kind::InvalidBase64, core::ErrorSource(sealed.error())));
    }
    // Comes after the lookup and the decoding, so a missing or malformed entry never causes a salt
    // to be created.
    auto keys = candidate_keys(store);
    if (!keys) return core::fail(std::move(keys));
    if (sealed->size() < kSealOverhead) {
        return std::unexpected(SecretError::with_key(Kind::Truncated, key));
    }
    // Keeps the failure of the preferred key, which is the one reported when no key opens the
    // value.
    std::optional<SealError> first_error;
    for (const auto& k : *keys) {
        auto plain = open_sealed(k.span(), *sealed);
        if (!plain) {
            if (!first_error) first_error = plain.error();
            continue;
        }
        core::SecretString text(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        // The tag has already matched here, so the key was right and trying the next one would not
        // help; bad text ends the read at once.
        if (auto bad = utf8_error(text.view())) {
            return std::unexpected(
                SecretError::caused(Kind::NonUtf8, core::ErrorSource(std::string(*bad))));
        }
        return text;
    }
    return std::unexpected(SecretError::caused(Kind::Decrypt, core::ErrorSource(*first_error)));
}

boost::asio::awaitable<std::expected<core::SecretString, SecretError>> read_secret_async(
    std::shared_ptr<store::Store> store, std::string key) {
    // The lambda is built apart from the co_await: g++ 12 miscompiles the two in one expression.
    auto work = [store, key] { return read_secret(*store, key); };
    co_return co_await runtime::run_blocking(std::move(work));
}

std::expected<void, SecretError> write_secret(store::Store& store, std::string key,
                                              const core::SecretString& value) {
    auto k = secret_key_init(store);
    if (!k) return core::fail(std::move(k));
    std::uint8_t nonce[kSealNonceSize];
    platform::secure_random(nonce);
    auto sealed = seal(k->span(), nonce, value.view());
    // Wiped before the result is checked, so the failure path does not keep the key either.
    k->clear();
    if (!sealed) {
        return std::unexpected(
            SecretError::caused(SecretError::Kind::Encrypt, core::ErrorSource(sealed.error())));
    }
    store.set(std::move(key), base64_encode(*sealed));
    // set() has just scheduled an automatic save; save() cancels it and writes now, so the caller
    // learns the outcome.
    auto saved = store.save();
    if (!saved) {
        return std::unexpected(
            SecretError::caused(SecretError::Kind::StoreSave, core::ErrorSource(saved.error())));
    }
    return {};
}

std::expected<void, SecretError> delete_secret(store::Store& store, std::string_view key) {
    store.remove(key);
    // A failure here leaves the entry gone from memory while the file may still hold it.
    auto saved = store.save();
    if (!saved) {
        return std::unexpected(
            SecretError::caused(SecretError::Kind::StoreSave, core::ErrorSource(saved.error())));
    }
    return {};
}

}  // namespace tolvarin::util::secret
