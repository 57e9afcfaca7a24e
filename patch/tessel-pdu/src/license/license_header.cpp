#include "tessel/pdu/license/license_header.hpp"

#include "contexts.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::license {

namespace {

bool known_message_type(std::uint8_t v) {
    switch (static_cast<PreambleMessageType>(v)) {
        case PreambleMessageType::LicenseRequest:
        case PreambleMessageType::PlatformChallenge:
        case PreambleMessageType::NewLicense:
        case PreambleMessageType::UpgradeLicense:
        case PreambleMessageType::LicenseInfo:
        case PreambleMessageType::NewLicenseRequest:
        case PreambleMessageType::PlatformChallengeResponse:
        case PreambleMessageType::ErrorAlert:
            return true;
    }
    return false;
}

bool known_error_code(std::uint32_t v) {
    switch (static_cast<LicenseErrorCode>(v)) {
        case LicenseErrorCode::InvalidServerCertificate:
        case LicenseErrorCode::NoLicense:
        case LicenseErrorCode::InvalidMac:
        case LicenseErrorCode::InvalidScope:
        case LicenseErrorCode::NoLicenseServer:
        case LicenseErrorCode::StatusValidClient:
        case LicenseErrorCode::InvalidClient:
        case LicenseErrorCode::InvalidProductId:
        case LicenseErrorCode::InvalidFieldLen:
            return true;
    }
    return false;
}

}  // namespace

std::expected<LicenseHeader, DecodeError> LicenseHeader::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(ctx::HEADER_DECODE, LICENSE_HEADER_SIZE));
    LicenseHeader h;
    h.security_flags = src.read_u16();
    h.security_flags_hi = src.read_u16();
    const std::uint8_t type = src.read_u8();
    h.preamble_flags = src.read_u8();
    h.preamble_message_size = src.read_u16();
    if ((h.security_flags & SEC_LICENSE_PKT) == 0) {
        return std::unexpected(DecodeError::invalid_field(
            ctx::HEADER_DECODE, "securityHeader.flags", "license packet flag is not set"));
    }
    if ((h.security_flags & SEC_ENCRYPT) != 0) {
        return std::unexpected(
            DecodeError::invalid_field(ctx::HEADER_DECODE, "securityHeader.flags",
                                       "encrypted licensing packets are not supported"));
    }
    if (!known_message_type(type)) {
        return std::unexpected(DecodeError::unexpected_message_type(ctx::HEADER_DECODE, type));
    }
    h.preamble_message_type = static_cast<PreambleMessageType>(type);
    const std::uint8_t version = h.preamble_version();
    if (version != PREAMBLE_VERSION_2 && version != PREAMBLE_VERSION_3) {
        return std::unexpected(DecodeError::unsupported_version(ctx::HEADER_DECODE, version));
    }
    if (h.preamble_message_size < PREAMBLE_SIZE) {
        return std::unexpected(DecodeError::invalid_field(ctx::HEADER_DECODE, "wMsgSize",
                                                          "smaller than the preamble"));
    }
    return h;
}

std::expected<void, EncodeError> LicenseHeader::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(ctx::HEADER_ENCODE, LICENSE_HEADER_SIZE));
    dst.write_u16(security_flags);
    dst.write_u16(security_flags_hi);
    dst.write_u8(static_cast<std::uint8_t>(preamble_message_type));
    dst.write_u8(preamble_flags);
    dst.write_u16(preamble_message_size);
    return {};
}

std::expected<LicenseHeader, EncodeError> LicenseHeader::make(PreambleMessageType type,
                                                              std::size_t body_size) {
    LicenseHeader h;
    h.preamble_message_type = type;
    h.preamble_flags = PREAMBLE_VERSION_3;
    TESSEL_TRY_ASSIGN(h.preamble_message_size,
                      core::cast_length<std::uint16_t>(ctx::HEADER_ENCODE, "wMsgSize",
                                                       body_size + PREAMBLE_SIZE));
    return h;
}

std::expected<BinaryBlob, DecodeError> BinaryBlob::decode(core::ReadCursor& src,
                                                          std::uint16_t expected_type) {
    TESSEL_TRY(src.ensure(ctx::BLOB_DECODE, 4));
    BinaryBlob b;
    b.blob_type = src.read_u16();
    const std::uint16_t len = src.read_u16();
    if (len != 0 && expected_type != BB_ANY_BLOB && b.blob_type != BB_ANY_BLOB &&
        b.blob_type != expected_type) {
        src.rewind(4);
        return std::unexpected(
            DecodeError::invalid_field(ctx::BLOB_DECODE, "wBlobType", "unexpected blob type"));
    }
    if (src.len() < len) {
        const std::size_t have = src.len();
        src.rewind(4);
        return std::unexpected(DecodeError::not_enough_bytes(ctx::BLOB_DECODE, have, len));
    }
    auto bytes = src.read_slice(len);
    b.data.assign(bytes.begin(), bytes.end());
    return b;
}

std::expected<void, EncodeError> BinaryBlob::encode(core::WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(auto len,
                      core::cast_length<std::uint16_t>(ctx::BLOB_ENCODE, "wBlobLen", data.size()));
    TESSEL_TRY(dst.ensure(ctx::BLOB_ENCODE, size()));
    dst.write_u16(blob_type);
    dst.write_u16(len);
    dst.write_slice(data);
    return {};
}

std::expected<LicensingErrorMessage, DecodeError> LicensingErrorMessage::decode_body(
    const LicenseHeader& header, core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(ctx::ERROR_MESSAGE_DECODE, 8));
    LicensingErrorMessage m;
    m.license_header = header;
    const std::uint32_t code = src.read_u32();
    const std::uint32_t transition = src.read_u32();
    if (!known_error_code(code)) {
        return std::unexpected(DecodeError::invalid_field(ctx::ERROR_MESSAGE_DECODE, "dwErrorCode",
                                                          "unknown licensing error code"));
    }
    if (transition < 1 || transition > 4) {
        return std::unexpected(DecodeError::invalid_field(
            ctx::ERROR_MESSAGE_DECODE, "dwStateTransition", "unknown licensing state transition"));
    }
    m.error_code = static_cast<LicenseErrorCode>(code);
    m.state_transition = static_cast<LicenseStateTransition>(transition);
    TESSEL_TRY_ASSIGN(auto blob, BinaryBlob::decode(src, BB_ERROR_BLOB));
    m.error_info = std::move(blob.data);
    return m;
}

std::size_t LicensingErrorMessage::size() const noexcept {
    return LICENSE_HEADER_SIZE + 8 + 4 + error_info.size();
}

std::expected<void, EncodeError> LicensingErrorMessage::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(ctx::ERROR_MESSAGE_ENCODE, size()));
    TESSEL_TRY_ASSIGN(auto header, LicenseHeader::make(PreambleMessageType::ErrorAlert,
                                                       size() - LICENSE_HEADER_SIZE));
    header.security_flags = license_header.security_flags;
    header.security_flags_hi = license_header.security_flags_hi;
    header.preamble_flags = license_header.preamble_flags;
    TESSEL_TRY(header.encode(dst));
    dst.write_u32(static_cast<std::uint32_t>(error_code));
    dst.write_u32(static_cast<std::uint32_t>(state_transition));
    return BinaryBlob{BB_ERROR_BLOB, error_info}.encode(dst);
}

LicensingErrorMessage LicensingErrorMessage::valid_client() {
    LicensingErrorMessage m;
    m.license_header.preamble_message_type = PreambleMessageType::ErrorAlert;
    m.license_header.preamble_message_size = 16;
    m.error_code = LicenseErrorCode::StatusValidClient;
    m.state_transition = LicenseStateTransition::NoTransition;
    return m;
}

std::string_view to_string(LicenseErrorCode code) noexcept {
    switch (code) {
        case LicenseErrorCode::InvalidServerCertificate:
            return "ERR_INVALID_SERVER_CERTIFICATE";
        case LicenseErrorCode::NoLicense:
            return "ERR_NO_LICENSE";
        case LicenseErrorCode::InvalidMac:
            return "ERR_INVALID_MAC";
        case LicenseErrorCode::InvalidScope:
            return "ERR_INVALID_SCOPE";
        case LicenseErrorCode::NoLicenseServer:
            return "ERR_NO_LICENSE_SERVER";
        case LicenseErrorCode::StatusValidClient:
            return "STATUS_VALID_CLIENT";
        case LicenseErrorCode::InvalidClient:
            return "ERR_INVALID_CLIENT";
        case LicenseErrorCode::InvalidProductId:
            return "ERR_INVALID_PRODUCTID";
        case LicenseErrorCode::InvalidFieldLen:
            return "ERR_INVALID_MESSAGE_LEN";
    }
    return "unknown licensing error code";
}

}  // namespace tessel::pdu::license
