// The licensing PDUs a server sends: License Request, Platform Challenge, and the New or
// Upgrade License with the licence information it carries once decrypted.
//
// Each `decode_body` reads the fields after the licensing preamble from a cursor limited to
// wMsgSize; bytes left after the last field are ignored (servers are not consistent about
// padding). `encode` writes the whole PDU, security header and preamble included; it exists
// for tests and in-memory servers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/license/license_crypto.hpp"
#include "tessel/pdu/license/license_error.hpp"
#include "tessel/pdu/license/license_header.hpp"
#include "tessel/pdu/license/server_certificate.hpp"

namespace tessel::pdu::license {

// Longest company name or product ID accepted, in bytes of UTF-16 (far above what servers
// send; bounds what a peer can make us copy).
inline constexpr std::uint32_t MAX_PRODUCT_TEXT_SIZE = 1024;
// Most scopes accepted in one request.
inline constexpr std::uint32_t MAX_SCOPE_COUNT = 256;

struct ProductInfo {
    std::uint32_t version = 0;
    std::string company_name;  // UTF-8 here, UTF-16LE with a terminator on the wire
    std::string product_id;
    bool operator==(const ProductInfo&) const = default;
};

struct ServerLicenseRequest {
    LicenseHeader license_header;
    Random server_random{};
    ProductInfo product_info;
    std::vector<std::uint32_t> key_exchange_list;  // algorithms; 1 = RSA
    // The certificate blob's bytes (empty when the server sent none); parse it with
    // `server_certificate()`.
    std::vector<std::uint8_t> server_certificate_bytes;
    std::vector<std::string> scope_list;

    [[nodiscard]] static std::expected<ServerLicenseRequest, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "ServerLicenseRequest";
    }

    // The parsed certificate; UnableToGetPublicKey when the request carries none.
    [[nodiscard]] std::expected<ServerCertificate, LicensePduError> server_certificate() const;
    // The RSA key of the certificate (see ServerCertificate::public_key).
    [[nodiscard]] std::expected<RsaPublicKey, LicensePduError> server_public_key() const;

    bool operator==(const ServerLicenseRequest&) const = default;
};

struct ServerPlatformChallenge {
    LicenseHeader license_header;
    std::uint32_t connect_flags = 0;
    std::vector<std::uint8_t> encrypted_platform_challenge;
    Mac mac_data{};

    [[nodiscard]] static std::expected<ServerPlatformChallenge, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "ServerPlatformChallenge";
    }
    bool operator==(const ServerPlatformChallenge&) const = default;
};

// The decrypted licence of a New or Upgrade License. As a licence-cache key, `license_info`
// is empty.
struct LicenseInformation {
    std::uint32_t version = 0;
    std::string scope;
    std::string company_name;
    std::string product_id;
    std::vector<std::uint8_t> license_info;

    // Reads the whole decrypted block; trailing bytes are ignored.
    [[nodiscard]] static std::expected<LicenseInformation, DecodeError> decode(
        core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "LicenseInformation"; }
    bool operator==(const LicenseInformation&) const = default;
};

// Server New License and Server Upgrade License share this form; the header's message type
// tells them apart.
struct ServerUpgradeLicense {
    LicenseHeader license_header;
    std::vector<std::uint8_t> encrypted_license_info;
    Mac mac_data{};

    [[nodiscard]] static std::expected<ServerUpgradeLicense, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "ServerUpgradeLicense";
    }

    // Decrypts the licence information with the licence key and checks its MAC with the MAC
    // salt key; returns the decrypted bytes, or InvalidMacData.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, LicensePduError> verify_mac(
        const LicenseEncryptionData& keys) const;

    bool operator==(const ServerUpgradeLicense&) const = default;
};

}  // namespace tessel::pdu::license
