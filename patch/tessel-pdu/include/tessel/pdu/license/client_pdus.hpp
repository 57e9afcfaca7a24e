// The licensing PDUs the client sends, with the builders that make them from what the server
// sent: the New License Request (no licence stored), the License Information (a stored
// licence) and the Platform Challenge Response.
//
// Builders draw nothing at random themselves: the caller passes the client random and the
// premaster secret, so that the exchange is reproducible in tests. Every PDU starts with the
// basic security header (flags 0x0080) and a preamble of version 3.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/license/license_crypto.hpp"
#include "tessel/pdu/license/license_error.hpp"
#include "tessel/pdu/license/license_header.hpp"
#include "tessel/pdu/license/server_pdus.hpp"

namespace tessel::pdu::license {

// CLIENT_OS_ID_WINNT_POST_52 | CLIENT_IMAGE_ID_MICROSOFT.
inline constexpr std::uint32_t PLATFORM_ID = 0x04010000;
inline constexpr std::uint32_t KEY_EXCHANGE_ALG_RSA_PREFERRED = 0x00000001;

// Four u32 values identifying the machine; the hardware ID block on the wire is
// PLATFORM_ID followed by these, 20 bytes.
using HardwareId = std::array<std::uint32_t, 4>;
inline constexpr std::size_t HARDWARE_ID_BLOCK_SIZE = 20;
[[nodiscard]] std::array<std::uint8_t, HARDWARE_ID_BLOCK_SIZE> hardware_id_block(
    const HardwareId& id);

// Platform challenge response data constants.
inline constexpr std::uint16_t CHALLENGE_RESPONSE_VERSION = 0x0100;
inline constexpr std::uint16_t CHALLENGE_RESPONSE_CLIENT_TYPE_OTHER = 0xFF00;
inline constexpr std::uint16_t CHALLENGE_RESPONSE_LICENSE_DETAIL_DETAIL = 0x0003;

struct ClientNewLicenseRequest {
    LicenseHeader license_header;
    std::uint32_t preferred_key_exchange_alg = KEY_EXCHANGE_ALG_RSA_PREFERRED;
    std::uint32_t platform_id = PLATFORM_ID;
    Random client_random{};
    std::vector<std::uint8_t> encrypted_premaster_secret;
    std::string client_username;  // 8-bit text, NUL-terminated on the wire
    std::string client_machine_name;

    // Encrypts the premaster secret with the request's server key and derives the keys.
    // Errors: UnableToGetPublicKey (no certificate), the certificate's own kinds (among them
    // InvalidX509Certificate with its bytes), RsaKeyEncryptionError.
    [[nodiscard]] static std::expected<std::pair<ClientNewLicenseRequest, LicenseEncryptionData>,
                                       LicensePduError>
    from_server_license_request(const ServerLicenseRequest& request, const Random& client_random,
                                const PremasterSecret& premaster_secret, std::string_view username,
                                std::string_view machine_name);

    [[nodiscard]] static std::expected<ClientNewLicenseRequest, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "ClientNewLicenseRequest";
    }
    bool operator==(const ClientNewLicenseRequest&) const = default;
};

struct ClientLicenseInfo {
    LicenseHeader license_header;
    std::uint32_t preferred_key_exchange_alg = KEY_EXCHANGE_ALG_RSA_PREFERRED;
    std::uint32_t platform_id = PLATFORM_ID;
    Random client_random{};
    std::vector<std::uint8_t> encrypted_premaster_secret;
    std::vector<std::uint8_t> license_info;    // the stored licence, as the server issued it
    std::vector<std::uint8_t> encrypted_hwid;  // RC4(license_key, hardware ID block)
    Mac mac_data{};                            // MAC(mac_salt_key, hardware ID block)

    // As ClientNewLicenseRequest::from_server_license_request, with the stored licence bytes
    // and the hardware ID in place of the names.
    [[nodiscard]] static std::expected<std::pair<ClientLicenseInfo, LicenseEncryptionData>,
                                       LicensePduError>
    from_server_license_request(const ServerLicenseRequest& request, const Random& client_random,
                                const PremasterSecret& premaster_secret,
                                const HardwareId& hardware_id,
                                std::vector<std::uint8_t> license_info);

    [[nodiscard]] static std::expected<ClientLicenseInfo, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "ClientLicenseInfo"; }
    bool operator==(const ClientLicenseInfo&) const = default;
};

struct ClientPlatformChallengeResponse {
    LicenseHeader license_header;
    std::vector<std::uint8_t> encrypted_challenge_response_data;
    std::vector<std::uint8_t> encrypted_hwid;
    Mac mac_data{};

    // Decrypts the challenge, checks its MAC (InvalidMacData on mismatch), and answers it:
    // response data (version, client type, detail level, challenge length, challenge) and the
    // hardware ID block, each RC4-encrypted with the licence key, and the MAC over both
    // unencrypted. A challenge longer than 65,535 bytes fails (InvalidField,
    // "decrypted challenge len").
    [[nodiscard]] static std::expected<ClientPlatformChallengeResponse, LicensePduError>
    from_server_platform_challenge(const ServerPlatformChallenge& challenge,
                                   const HardwareId& hardware_id,
                                   const LicenseEncryptionData& keys);

    [[nodiscard]] static std::expected<ClientPlatformChallengeResponse, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "ClientPlatformChallengeResponse";
    }
    bool operator==(const ClientPlatformChallengeResponse&) const = default;
};

}  // namespace tessel::pdu::license
