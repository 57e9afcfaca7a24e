// Salt handling, key derivation and the read/write/delete operations of sealed secrets.
#include "util/secret/secret_store.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/random.hpp"
#include "util/codec/base64.hpp"
#include "core/log.hpp"
#include "util/system/machine_id.hpp"
#include "util/codec/blake3.hpp"
#include "util/secret/secret_seal.hpp"
#include "util/codec/utf8.hpp"

namespace tolvarin::util::secret {
namespace {

using command::CommandError;

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::store";
constexpr std::size_t kSaltSize = 32;

// The salt's read-or-create is exclusive for the process; the hashing and sealing run outside.
std::mutex g_salt_mutex;

std::mutex g_key_store_mutex;
std::shared_ptr<platform::SecretKeyStore> g_key_store;
std::atomic<bool> g_warned_no_keyring{false};

std::shared_ptr<platform::SecretKeyStore> key_store() {
    std::lock_guard lock(g_key_store_mutex);
    if (!g_key_store) g_key_store = platform::keyring_secret_key_store();
    return g_key_store;
}

CommandError labelled(std::string_view label, std::string_view cause) {
    return CommandError::internal_error(fmt::format("{}: {}", label, cause));
}

// The salt entry's compact JSON text, creating the entry first when it is missing.
std::expected<std::string, CommandError> salt_text(store::Store& store) {
    std::lock_guard lock(g_salt_mutex);
    for (;;) {
        if (auto salt = store.get(kSaltKey)) return salt->dump();
        std::vector<std::uint8_t> bytes(kSaltSize);
        platform::secure_random(bytes);
        store.set(std::string(kSaltKey), base64_encode(bytes));
        auto saved = store.save();
        if (!saved) return std::unexpected(labelled("save init salt", saved.error().to_string()));
    }
}

core::SecretBytes derive(std::string_view salt_json, std::string_view identity) {
    Blake3 h;
    h.update(salt_json);
    h.update(identity);
    auto digest = h.finalize();
    core::SecretBytes key(digest);
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

// The key of the specified derivation: salt and machine identifier (or the salt twice).
core::SecretBytes machine_bound_key(std::string_view salt_json) {
    const auto& id = system::machine_identifier();
    return derive(salt_json, id ? std::string_view(*id) : salt_json);
}

// The keys to try, best first: the keyring-bound key when a keyring answers, then the
// machine-bound key. Only the first one seals.
std::expected<std::vector<core::SecretBytes>, CommandError> candidate_keys(store::Store& store) {
    auto salt = salt_text(store);
    if (!salt) return std::unexpected(std::move(salt.error()));
    std::vector<core::SecretBytes> keys;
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
    keys.push_back(machine_bound_key(*salt));
    return keys;
}

}  // namespace

void set_key_store(std::shared_ptr<platform::SecretKeyStore> store) {
    std::lock_guard lock(g_key_store_mutex);
    g_key_store = std::move(store);
    g_warned_no_keyring = false;
}

std::expected<core::SecretBytes, CommandError> secret_key_init(store::Store& store) {
    auto keys = candidate_keys(store);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return std::move(keys->front());
}

std::expected<std::string, CommandError> read_secret(store::Store& store, std::string_view key) {
    auto value = store.get(key);
    if (!value) return std::unexpected(CommandError::not_found(fmt::format("store key {}", key)));
    if (!value->is_string()) return std::unexpected(labelled("value is not string", "the value is None"));
    auto sealed = base64_decode(value->get_ref<const std::string&>());
    if (!sealed) return std::unexpected(labelled("invalid base64", sealed.error().to_string()));
    auto keys = candidate_keys(store);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (sealed->size() < kSealOverhead)
        return std::unexpected(CommandError::internal_error(fmt::format("secret {} is truncated", key)));
    std::optional<SealError> first_error;
    for (const auto& k : *keys) {
        auto plain = open_sealed(k.span(), *sealed);
        if (!plain) {
            if (!first_error) first_error = plain.error();
            continue;
        }
        std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
        if (auto bad = utf8_error(text)) {
            OPENSSL_cleanse(text.data(), text.size());
            return std::unexpected(labelled("non-utf8 data", *bad));
        }
        return text;
    }
    return std::unexpected(labelled("decrypt", first_error->to_string()));
}

boost::asio::awaitable<std::expected<std::string, CommandError>> read_secret_async(
    std::shared_ptr<store::Store> store, std::string key) {
    // The lambda is built apart from the co_await: g++ 12 miscompiles the two in one expression.
    auto work = [store, key] { return read_secret(*store, key); };
    co_return co_await runtime::run_blocking(std::move(work));
}

std::expected<void, CommandError> write_secret(store::Store& store, std::string key, std::string_view value) {
    auto k = secret_key_init(store);
    if (!k) return std::unexpected(std::move(k.error()));
    std::uint8_t nonce[kSealNonceSize];
    platform::secure_random(nonce);
    auto sealed = seal(k->span(), nonce, value);
    k->clear();
    if (!sealed) return std::unexpected(labelled("encrypt", sealed.error().to_string()));
    store.set(std::move(key), base64_encode(*sealed));
    auto saved = store.save();
    if (!saved) return std::unexpected(labelled("save secret store", saved.error().to_string()));
    return {};
}

std::expected<void, CommandError> delete_secret(store::Store& store, std::string_view key) {
    store.remove(key);
    auto saved = store.save();
    if (!saved) return std::unexpected(labelled("save secret store", saved.error().to_string()));
    return {};
}

}  // namespace tolvarin::util::secret
