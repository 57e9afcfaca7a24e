// PuTTY private-key files (PPK versions 2 and 3), which libssh does not read: decoded and
// checked here (MAC, and for v3 the Argon2 key derivation), then handed on as an equivalent
// unencrypted OpenSSH private key held in memory that is wiped when released.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "conn/ssh/keys/ppk_error.hpp"
#include "core/secret_string.hpp"

namespace tolvarin::conn::ssh::ppk {

[[nodiscard]] bool is_ppk(std::string_view text);

// The key as OpenSSH private-key text. Errors: a malformed file, an unsupported algorithm or
// encryption, a wrong pass phrase (MAC mismatch), a missing pass phrase (see PpkError).
[[nodiscard]] std::expected<core::SecretString, PpkError> decode(
    std::string_view text, const std::optional<core::SecretString>& phrase);

}  // namespace tolvarin::conn::ssh::ppk
