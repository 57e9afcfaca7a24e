// Where the secret store's per-user random key lives: the desktop keyring (Secret Service,
// through libsecret), or nowhere on a machine without one. The key takes the place of the
// machine identifier in the secret store's key derivation, so that a copied data.bin does not
// open with data that anyone on the machine can read.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/secret_bytes.hpp"

namespace tolvarin::platform {

inline constexpr std::size_t kUserKeySize = 32;

class SecretKeyStore {
  public:
    virtual ~SecretKeyStore() = default;
    // The stored 32-byte key; when the keyring answers but holds none, 32 fresh random bytes
    // are stored and returned. The error says why no keyring could be used. May block (D-Bus):
    // call it on the blocking pool.
    [[nodiscard]] virtual std::expected<core::SecretBytes, std::string> user_key() = 0;
};

// The Secret Service through libsecret, loaded at run time: a machine without libsecret or
// without a keyring daemon gets an error, not a failed start. Once the keyring failed to
// answer, the store remembers it for the life of the process, so later calls do not wait
// on D-Bus again.
[[nodiscard]] std::shared_ptr<SecretKeyStore> keyring_secret_key_store();

// A store that never has a key (tests, headless runs that must not touch a keyring).
[[nodiscard]] std::shared_ptr<SecretKeyStore> null_secret_key_store();

}  // namespace tolvarin::platform
