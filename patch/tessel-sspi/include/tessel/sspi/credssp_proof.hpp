// The public key proofs of CredSSP, shared by the NTLM and the Kerberos clients: what the
// client seals for the server's TLS key, and the check of what the server seals back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessel::sspi {

// From this TSRequest version on, the proofs are hashes bound to a client nonce.
inline constexpr std::uint32_t CREDSSP_NONCE_VERSION = 5;

using NonceSource = std::function<std::array<std::uint8_t, 32>()>;

// What the client proves: the binding hash over a fresh nonce (from `nonce`, else the system's
// random source) for peers of version 5 and later, else the key itself. `nonce` is set to the
// nonce used, which the server's proof must use too.
struct ClientKeyProof {
    std::vector<std::uint8_t> proof;
    std::optional<std::array<std::uint8_t, 32>> nonce;
};
[[nodiscard]] ClientKeyProof client_key_proof(std::uint32_t peer_version,
                                              std::span<const std::uint8_t> server_key,
                                              const NonceSource& nonce);

// True when `body` (already unsealed) is the server's proof of the same key: the server's
// binding hash over `nonce` from version 5, else the key with its first byte plus one.
// Compared in constant time.
[[nodiscard]] bool server_proves_key(std::uint32_t peer_version,
                                     const std::array<std::uint8_t, 32>& nonce,
                                     std::span<const std::uint8_t> server_key,
                                     std::span<const std::uint8_t> body);

// SHA-256 of `text` with its terminating zero, the nonce and the server's key (the public key
// proof from CredSSP version 5).
[[nodiscard]] std::array<std::uint8_t, 32> credssp_binding_hash(
    std::string_view text, const std::array<std::uint8_t, 32>& nonce,
    std::span<const std::uint8_t> key);

}  // namespace tessel::sspi
