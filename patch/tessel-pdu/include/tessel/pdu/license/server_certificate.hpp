// The server certificate carried in a Server License Request (and in the server security
// data): either the proprietary form with an RSA key blob, or a chain of X.509 certificates
// whose last entry is the server's own.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "tessel/pdu/license/license_crypto.hpp"
#include "tessel/pdu/license/license_error.hpp"

namespace tessel::pdu::license {

inline constexpr std::uint32_t CERT_CHAIN_VERSION_1 = 0x00000001;  // proprietary
inline constexpr std::uint32_t CERT_CHAIN_VERSION_2 = 0x00000002;  // X.509 chain
inline constexpr std::uint32_t CERT_TEMPORARY = 0x80000000;
inline constexpr std::uint32_t SIGNATURE_ALG_RSA = 0x00000001;
inline constexpr std::uint32_t KEY_EXCHANGE_ALG_RSA = 0x00000001;
inline constexpr std::uint16_t BB_RSA_KEY_BLOB = 0x0006;
inline constexpr std::uint16_t BB_RSA_SIGNATURE_BLOB = 0x0008;
inline constexpr std::uint32_t RSA1_MAGIC = 0x31415352;  // "RSA1"
// A chain holds the server's certificate and at least one issuer; more than this many is
// not a chain any server sends and would only cost memory.
inline constexpr std::uint32_t MIN_X509_CERTIFICATES = 2;
inline constexpr std::uint32_t MAX_X509_CERTIFICATES = 200;

// The proprietary RSA public key blob: the modulus is little-endian on the wire, with 8 zero
// bytes of padding after it (keylen counts them).
struct ProprietaryRsaKey {
    std::uint32_t key_len = 0;
    std::uint32_t bit_len = 0;
    std::uint32_t data_len = 0;
    std::uint32_t public_exponent = 0;
    std::vector<std::uint8_t> modulus_le;  // key_len bytes, padding included
    bool operator==(const ProprietaryRsaKey&) const = default;
};

struct ProprietaryCertificate {
    std::uint32_t signature_algorithm_id = SIGNATURE_ALG_RSA;
    std::uint32_t key_algorithm_id = KEY_EXCHANGE_ALG_RSA;
    ProprietaryRsaKey public_key;
    std::vector<std::uint8_t> signature;
    bool operator==(const ProprietaryCertificate&) const = default;
};

struct X509CertificateChain {
    std::vector<std::vector<std::uint8_t>> certificates;  // DER, the server's one last
    bool operator==(const X509CertificateChain&) const = default;
};

struct ServerCertificate {
    bool temporary = false;
    std::variant<ProprietaryCertificate, X509CertificateChain> body;

    // Parses a certificate blob; every fault is named by its licensing error kind. Bytes after
    // the certificate (the padding of an X.509 chain) are ignored.
    [[nodiscard]] static std::expected<ServerCertificate, LicensePduError> parse(
        std::span<const std::uint8_t> bytes);
    // Serialises (used by tests and by an in-memory server); the inverse of parse.
    [[nodiscard]] std::vector<std::uint8_t> serialize() const;

    // The RSA key to encrypt the premaster secret with: the proprietary key, or the key of
    // the last X.509 certificate (InvalidX509Certificate with its bytes when that certificate
    // does not parse or holds no RSA key with a 32-bit exponent).
    [[nodiscard]] std::expected<RsaPublicKey, LicensePduError> public_key() const;

    bool operator==(const ServerCertificate&) const = default;
};

// Builds the proprietary key blob fields for a modulus (big-endian) and exponent.
[[nodiscard]] ProprietaryRsaKey make_proprietary_key(std::span<const std::uint8_t> modulus_be,
                                                     std::uint32_t exponent);

}  // namespace tessel::pdu::license
