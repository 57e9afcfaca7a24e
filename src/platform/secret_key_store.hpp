// Where the secret store's per-user random key lives: the desktop keyring (Secret Service,
// through libsecret), or nowhere on a machine without one. The key takes the place of the
// machine identifier in the secret store's key derivation, so that a copied data.bin does not
// open with data that anyone on the machine can read.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "pure/secret_bytes.hpp"

namespace tolvarin::platform {

inline constexpr std::size_t kUserKeySize = 32;

// How long the keyring may take to answer. A desktop whose keyring asks the user to create a
// keyring first shows that dialog, and libsecret waits for it without limit; past this the
// secret store goes on as when no keyring answers. A working keyring answers well within it,
// even when D-Bus has to start the daemon first.
inline constexpr std::chrono::seconds kKeyringAnswerLimit{5};

class SecretKeyStore {
  public:
    virtual ~SecretKeyStore() = default;
    // The stored 32-byte key; when the keyring answers but holds none, 32 fresh random bytes
    // are stored and returned. The error says why no keyring could be used. May block (D-Bus):
    // call it on the blocking pool.
    [[nodiscard]] virtual std::expected<pure::SecretBytes, std::string> user_key() = 0;
};

// The Secret Service through libsecret, loaded at run time: a machine without libsecret or
// without a keyring daemon gets an error, not a failed start. Once the keyring failed to
// answer, the store remembers it for the life of the process, so later calls do not wait
// on D-Bus again. A keyring that has not answered within kKeyringAnswerLimit has failed to
// answer (its request is cancelled and left to end on its own).
[[nodiscard]] std::shared_ptr<SecretKeyStore> keyring_secret_key_store();

// A store that never has a key (tests, headless runs that must not touch a keyring).
[[nodiscard]] std::shared_ptr<SecretKeyStore> null_secret_key_store();

}  // namespace tolvarin::platform
