// X.224 Connection Request and Confirm bodies with the security negotiation
// (RDP_NEG_REQ / RDP_NEG_RSP / RDP_NEG_FAILURE) and the user-name cookie or routing token.
// Carried as X224<ConnectionRequest> and X224<ConnectionConfirm>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/tpdu.hpp"

namespace tessel::pdu::nego {

// requestedProtocols / selectedProtocol flags.
struct SecurityProtocol {
    static constexpr std::uint32_t SSL = 0x1;
    static constexpr std::uint32_t HYBRID = 0x2;
    static constexpr std::uint32_t RDSTLS = 0x4;
    static constexpr std::uint32_t HYBRID_EX = 0x8;
    static constexpr std::uint32_t RDSAAD = 0x10;

    std::uint32_t bits = 0;

    [[nodiscard]] constexpr bool contains_any(std::uint32_t mask) const noexcept {
        return (bits & mask) != 0;
    }
    bool operator==(const SecurityProtocol&) const = default;
    // Set flags' names joined by " | " (unknown bits as 0x + hex); "STANDARD_RDP_SECURITY"
    // when empty.
    [[nodiscard]] std::string to_string() const;
};

// RDP_NEG_REQ flags.
struct RequestFlags {
    static constexpr std::uint8_t RESTRICTED_ADMIN_MODE_REQUIRED = 0x01;
    static constexpr std::uint8_t REDIRECTED_AUTHENTICATION_MODE_REQUIRED = 0x02;
    static constexpr std::uint8_t CORRECTION_INFO_PRESENT = 0x08;
    std::uint8_t bits = 0;
};

// RDP_NEG_RSP flags.
struct ResponseFlags {
    static constexpr std::uint8_t EXTENDED_CLIENT_DATA_SUPPORTED = 0x01;
    static constexpr std::uint8_t DYNVC_GFX_PROTOCOL_SUPPORTED = 0x02;
    static constexpr std::uint8_t RDP_NEG_RSP_RESERVED = 0x04;
    static constexpr std::uint8_t RESTRICTED_ADMIN_MODE_SUPPORTED = 0x08;
    static constexpr std::uint8_t REDIRECTED_AUTHENTICATION_MODE_SUPPORTED = 0x10;
    std::uint8_t bits = 0;
    bool operator==(const ResponseFlags&) const = default;
    [[nodiscard]] std::string to_string() const;
};

struct Cookie {
    std::string value;  // "Cookie: mstshash=" + value + CR LF
};
struct RoutingToken {
    std::string value;  // "Cookie: msts=" + value + CR LF
};
using NegoRequestData = std::variant<Cookie, RoutingToken>;

// Refuses CR, LF and every other control character (below 0x20, and 0x7F) in a cookie or
// routing token: either would end the line early and let the rest pass as more request data.
// InvalidField {field, "control character"} in "ConnectionRequest".
[[nodiscard]] std::expected<void, core::EncodeError> validate_request_data(
    const NegoRequestData& d);

inline constexpr std::size_t NEG_DATA_SIZE = 8;

struct ConnectionRequest {
    static constexpr tpdu::TpduCode TPDU_CODE = tpdu::TpduCode::ConnectionRequest;

    std::optional<NegoRequestData> nego_data;
    RequestFlags flags;
    SecurityProtocol protocol;

    [[nodiscard]] std::string_view name() const noexcept {
        return "Client X.224 Connection Request";
    }
    // Length of the cookie or token line with its prefix and CR LF (0 when absent).
    [[nodiscard]] std::size_t line_size() const noexcept;
    [[nodiscard]] std::size_t tpdu_variable_part_size() const noexcept {
        return line_size() + NEG_DATA_SIZE;
    }
    [[nodiscard]] std::size_t tpdu_body_size() const noexcept { return tpdu_variable_part_size(); }
    // Fails on CORRECTION_INFO_PRESENT (InvalidField "flags") and on control characters in the
    // cookie or token.
    [[nodiscard]] std::expected<void, core::EncodeError> encode_tpdu_body(
        core::WriteCursor& dst) const;
    // For tests and servers: the line (if any) and RDP_NEG_REQ (if present).
    [[nodiscard]] static std::expected<ConnectionRequest, core::DecodeError> decode_tpdu_body(
        core::ReadCursor& src, const tpdu::TpduHeader& header);
};

struct NegResponse {
    ResponseFlags flags;
    SecurityProtocol protocol;
};
// failureCode of RDP_NEG_FAILURE.
struct NegFailure {
    std::uint32_t code = 0;
};

struct ConnectionConfirm {
    static constexpr tpdu::TpduCode TPDU_CODE = tpdu::TpduCode::ConnectionConfirm;

    std::variant<NegResponse, NegFailure> result;

    [[nodiscard]] std::string_view name() const noexcept {
        return "Server X.224 Connection Confirm";
    }
    [[nodiscard]] std::size_t tpdu_variable_part_size() const noexcept { return NEG_DATA_SIZE; }
    [[nodiscard]] std::size_t tpdu_body_size() const noexcept { return NEG_DATA_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode_tpdu_body(
        core::WriteCursor& dst) const;
    // No bytes after the fixed part: a response with flags 0 and protocol 0. Otherwise 8 bytes
    // (NotEnoughBytes when fewer) of type 0x02 (response) or 0x03 (failure); any other type is
    // UnexpectedMessageType in "Server X.224 Connection Confirm".
    [[nodiscard]] static std::expected<ConnectionConfirm, core::DecodeError> decode_tpdu_body(
        core::ReadCursor& src, const tpdu::TpduHeader& header);
};

}  // namespace tessel::pdu::nego
