// The framing every licensing PDU shares: the basic security header, the licensing preamble and
// the licensing binary blob, plus the Licensing Error Message that either side may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::license {

using core::DecodeError;
using core::EncodeError;

// Basic security header flags.
inline constexpr std::uint16_t SEC_ENCRYPT = 0x0008;
inline constexpr std::uint16_t SEC_LICENSE_PKT = 0x0080;

enum class PreambleMessageType : std::uint8_t {
    LicenseRequest = 0x01,
    PlatformChallenge = 0x02,
    NewLicense = 0x03,
    UpgradeLicense = 0x04,
    LicenseInfo = 0x12,
    NewLicenseRequest = 0x13,
    PlatformChallengeResponse = 0x15,
    ErrorAlert = 0xFF,
};

inline constexpr std::uint8_t PREAMBLE_VERSION_MASK = 0x0F;
inline constexpr std::uint8_t EXTENDED_ERROR_MSG_SUPPORTED = 0x80;
inline constexpr std::uint8_t PREAMBLE_VERSION_2 = 2;
inline constexpr std::uint8_t PREAMBLE_VERSION_3 = 3;

// Security header (4) + preamble (4).
inline constexpr std::size_t LICENSE_HEADER_SIZE = 8;
inline constexpr std::size_t PREAMBLE_SIZE = 4;

struct LicenseHeader {
    std::uint16_t security_flags = SEC_LICENSE_PKT;
    std::uint16_t security_flags_hi = 0;
    PreambleMessageType preamble_message_type = PreambleMessageType::ErrorAlert;
    std::uint8_t preamble_flags = PREAMBLE_VERSION_3;  // version in the low nibble
    // Bytes from the preamble to the end of the PDU (preamble included).
    std::uint16_t preamble_message_size = 0;

    [[nodiscard]] std::uint8_t preamble_version() const noexcept {
        return preamble_flags & PREAMBLE_VERSION_MASK;
    }

    // Reads the security header and the preamble. Fails when the license-packet flag is
    // missing or the packet is encrypted (licensing under TLS is never encrypted), on an
    // unknown message type or version, and when wMsgSize is below the preamble size.
    [[nodiscard]] static std::expected<LicenseHeader, DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static constexpr std::size_t size() noexcept { return LICENSE_HEADER_SIZE; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "LicenseHeader"; }

    // The header of a PDU whose fields after the preamble take `body_size` bytes.
    [[nodiscard]] static std::expected<LicenseHeader, EncodeError> make(PreambleMessageType type,
                                                                        std::size_t body_size);

    bool operator==(const LicenseHeader&) const = default;
};

// Blob types.
inline constexpr std::uint16_t BB_ANY_BLOB = 0xFFFF;
inline constexpr std::uint16_t BB_DATA_BLOB = 0x0001;
inline constexpr std::uint16_t BB_RANDOM_BLOB = 0x0002;
inline constexpr std::uint16_t BB_CERTIFICATE_BLOB = 0x0003;
inline constexpr std::uint16_t BB_ERROR_BLOB = 0x0004;
inline constexpr std::uint16_t BB_ENCRYPTED_DATA_BLOB = 0x0009;
inline constexpr std::uint16_t BB_KEY_EXCHG_ALG_BLOB = 0x000D;
inline constexpr std::uint16_t BB_SCOPE_BLOB = 0x000E;
inline constexpr std::uint16_t BB_CLIENT_USER_NAME_BLOB = 0x000F;
inline constexpr std::uint16_t BB_CLIENT_MACHINE_NAME_BLOB = 0x0010;

// A licensing binary blob: type, length, bytes (owned).
struct BinaryBlob {
    std::uint16_t blob_type = BB_ANY_BLOB;
    std::vector<std::uint8_t> data;

    // Reads one blob. An empty blob may carry any type (servers send type 0 then); a
    // non-empty one must carry `expected_type` unless that is BB_ANY_BLOB or the blob says
    // BB_ANY_BLOB.
    [[nodiscard]] static std::expected<BinaryBlob, DecodeError> decode(core::ReadCursor& src,
                                                                       std::uint16_t expected_type);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept { return 4 + data.size(); }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "BinaryBlob"; }

    bool operator==(const BinaryBlob&) const = default;
};

enum class LicenseErrorCode : std::uint32_t {
    InvalidServerCertificate = 1,
    NoLicense = 2,
    InvalidMac = 3,
    InvalidScope = 4,
    NoLicenseServer = 6,
    StatusValidClient = 7,
    InvalidClient = 8,
    InvalidProductId = 11,
    InvalidFieldLen = 12,
};

enum class LicenseStateTransition : std::uint32_t {
    TotalAbort = 1,
    NoTransition = 2,
    ResetPhaseToStart = 3,
    ResendLastMessage = 4,
};

// Licensing Error Message (also the "valid client" status that ends licensing at once).
struct LicensingErrorMessage {
    LicenseHeader license_header;
    LicenseErrorCode error_code = LicenseErrorCode::StatusValidClient;
    LicenseStateTransition state_transition = LicenseStateTransition::NoTransition;
    std::vector<std::uint8_t> error_info;  // contents of the error blob, usually empty

    // Reads the fields after the preamble. Unknown error codes and state transitions fail.
    [[nodiscard]] static std::expected<LicensingErrorMessage, DecodeError> decode_body(
        const LicenseHeader& header, core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "LicensingErrorMessage";
    }
    // The "valid client" message a server sends when it will not issue a licence.
    [[nodiscard]] static LicensingErrorMessage valid_client();

    bool operator==(const LicensingErrorMessage&) const = default;
};

[[nodiscard]] std::string_view to_string(LicenseErrorCode code) noexcept;

}  // namespace tessel::pdu::license
