// Sealed secrets in the settings store. A secret entry's value is the Base64 text of
// ciphertext || tag || nonce (ChaCha20-Poly1305) under a 32-byte key derived for each
// operation: BLAKE3 of the salt entry's JSON text followed by an identity text, and wiped when
// the operation ends.
//
// The identity text is the Base64 form of a random per-user key held in the desktop keyring
// when one answers; otherwise (a headless machine) the machine identifier, and when that is
// unavailable too, the salt's JSON text a second time. Without a keyring the key depends only
// on data.bin and on what any local user can read, which is logged once as a warning. Secrets
// sealed under the weaker key still open after a keyring appears, and are sealed under the
// keyring key the next time they are written.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/secret_string.hpp"
#include "platform/secret_key_store.hpp"
#include "pure/secret_bytes.hpp"
#include "util/secret/secret_error.hpp"
#include "util/store/store.hpp"

namespace tolvarin::util::secret {

// The store key of the salt entry: a JSON string, the Base64 text of 32 random bytes.
inline constexpr std::string_view kSaltKey = "com.tolvarin-desktop.app.init";

// Chooses where the per-user key comes from, for the whole process (default: the keyring).
// Tests install their own or platform::null_secret_key_store().
void set_key_store(std::shared_ptr<platform::SecretKeyStore> key_store);

// The key that seals new secrets. Creates and saves the salt entry when the store has none;
// a failed save is SaltSave (the salt stays in memory).
// Blocking: D-Bus and the file system. Thread-safe; concurrent first calls create one salt.
[[nodiscard]] std::expected<pure::SecretBytes, SecretError> secret_key_init(store::Store& store);

// The text of the secret under `key`. Errors, checked in this order: NotFound, NotString,
// InvalidBase64, the salt's SaltSave, Truncated, Decrypt, NonUtf8. Blocking, like
// secret_key_init.
[[nodiscard]] std::expected<core::SecretString, SecretError> read_secret(store::Store& store,
                                                                         std::string_view key);
// read_secret on the runtime's blocking pool, resuming on the caller's executor.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SecretString, SecretError>>
read_secret_async(std::shared_ptr<store::Store> store, std::string key);

// Seals `value` under a fresh nonce, stores it under `key` and saves the store. Errors:
// the key derivation's, Encrypt and StoreSave (the sealed value then stays in memory).
[[nodiscard]] std::expected<void, SecretError> write_secret(store::Store& store, std::string key,
                                                            const core::SecretString& value);

// Removes `key` (absent is fine) and saves the store whether or not it existed.
// Errors: StoreSave.
[[nodiscard]] std::expected<void, SecretError> delete_secret(store::Store& store,
                                                             std::string_view key);

}  // namespace tolvarin::util::secret
