// The sealed form of a secret: ChaCha20-Poly1305 (RFC 8439, OpenSSL) with empty associated
// data, laid out as ciphertext, 16-byte tag, 12-byte nonce. 28 bytes is the empty secret.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pure/secret_bytes.hpp"

namespace tolvarin::util {

inline constexpr std::size_t kSealKeySize = 32;
inline constexpr std::size_t kSealNonceSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;
// The cipher's limit on one message: 2^38 - 64 bytes.
inline constexpr std::uint64_t kSealMaxPlaintext = (std::uint64_t{1} << 38) - 64;

struct SealError {
    std::string message;
    [[nodiscard]] const std::string& to_string() const { return message; }
};

// Seals `plaintext` under `key` (32 bytes) with `nonce` (12 bytes): ciphertext || tag || nonce.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SealError> seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::string_view plaintext);

// Opens a sealed value of at least 28 bytes. The tag is checked before any plaintext is
// handed out; a mismatch (wrong key, altered bytes) is an error.
[[nodiscard]] std::expected<pure::SecretBytes, SealError> open_sealed(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed);

}  // namespace tolvarin::util
