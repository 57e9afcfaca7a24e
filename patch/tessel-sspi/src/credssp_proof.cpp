// The public key proofs of CredSSP (MS-CSSP 3.1.5).
#include "tessel/sspi/credssp_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "tessel/sspi/ntlm_crypto.hpp"

namespace tessel::sspi {
namespace {

// The two directions hash different texts, so a client proof sent back unchanged does not pass as
// the server's.
constexpr std::string_view CLIENT_BINDING = "CredSSP Client-To-Server Binding Hash";
constexpr std::string_view SERVER_BINDING = "CredSSP Server-To-Client Binding Hash";

}  // namespace

// Hashes text, zero byte, nonce and key in that order. Either binding text is 37 characters, so
// the key starts at byte 37 + 1 + 32 = 70.
std::array<std::uint8_t, 32> credssp_binding_hash(std::string_view text,
                                                  const std::array<std::uint8_t, 32>& nonce,
                                                  std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);  // the text is hashed with its terminating zero
    data.insert(data.end(), nonce.begin(), nonce.end());
    data.insert(data.end(), key.begin(), key.end());
    std::array<std::uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

ClientKeyProof client_key_proof(std::uint32_t peer_version,
                                std::span<const std::uint8_t> server_key,
                                const NonceSource& nonce) {
    ClientKeyProof out;
    if (peer_version < CREDSSP_NONCE_VERSION) {
        // Older peers get the key itself as the proof, and the nonce stays unset so that no
        // clientNonce is sent.
        out.proof.assign(server_key.begin(), server_key.end());
        return out;
    }
    std::array<std::uint8_t, 32> n{};
    // An empty function means real use: the nonce then comes from the random generator.
    if (nonce) {
        n = nonce();
    } else {
        random_bytes(n);
    }
    const auto h = credssp_binding_hash(CLIENT_BINDING, n, server_key);
    out.proof.assign(h.begin(), h.end());
    out.nonce = n;
    return out;
}

bool server_proves_key(std::uint32_t peer_version, const std::array<std::uint8_t, 32>& nonce,
                       std::span<const std::uint8_t> server_key,
                       std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> expected;
    if (peer_version >= CREDSSP_NONCE_VERSION) {
        const auto h = credssp_binding_hash(SERVER_BINDING, nonce, server_key);
        expected.assign(h.begin(), h.end());
    } else {
        expected.assign(server_key.begin(), server_key.end());
        // The old form of the server's answer is the key with its first byte raised by one: 0x30
        // becomes 0x31, and 0xFF wraps to 0x00. An empty key has no byte to raise.
        if (!expected.empty()) ++expected[0];
    }
    // Sizes are compared first because CRYPTO_memcmp reads the same count from both buffers; its
    // running time does not depend on where they differ.
    return body.size() == expected.size() &&
           CRYPTO_memcmp(body.data(), expected.data(), body.size()) == 0;
}

}  // namespace tessel::sspi
