// X.224 connection negotiation bodies.
#include "tessel/pdu/nego.hpp"

#include <array>
#include <cstdio>

#include "tessel/core/try.hpp"

namespace tessel::pdu::nego {

namespace {

constexpr std::string_view COOKIE_PREFIX = "Cookie: mstshash=";
constexpr std::string_view TOKEN_PREFIX = "Cookie: msts=";
constexpr std::string_view CRLF = "\r\n";
constexpr std::uint8_t TYPE_NEG_REQ = 0x01;
constexpr std::uint8_t TYPE_NEG_RSP = 0x02;
constexpr std::uint8_t TYPE_NEG_FAILURE = 0x03;
constexpr std::string_view CR_CTX = "ConnectionRequest";
constexpr std::string_view CC_CTX = "Server X.224 Connection Confirm";

struct FlagName {
    std::uint32_t bit;
    const char* name;
};

std::string join_flags(std::uint32_t bits, const FlagName* names, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if ((bits & names[i].bit) == 0) continue;
        if (!out.empty()) out += " | ";
        out += names[i].name;
        bits &= ~names[i].bit;
    }
    if (bits != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", bits);
        if (!out.empty()) out += " | ";
        out += hex;
    }
    return out;
}

std::string_view prefix_of(const NegoRequestData& d) {
    return std::holds_alternative<Cookie>(d) ? COOKIE_PREFIX : TOKEN_PREFIX;
}
const std::string& value_of(const NegoRequestData& d) {
    return std::holds_alternative<Cookie>(d) ? std::get<Cookie>(d).value
                                             : std::get<RoutingToken>(d).value;
}

void write_text(core::WriteCursor& dst, std::string_view s) {
    dst.write_slice({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

}  // namespace

std::string SecurityProtocol::to_string() const {
    static constexpr std::array<FlagName, 5> names{{{SSL, "SSL"},
                                                    {HYBRID, "HYBRID"},
                                                    {RDSTLS, "RDSTLS"},
                                                    {HYBRID_EX, "HYBRID_EX"},
                                                    {RDSAAD, "RDSAAD"}}};
    if (bits == 0) return "STANDARD_RDP_SECURITY";
    return join_flags(bits, names.data(), names.size());
}

std::string ResponseFlags::to_string() const {
    static constexpr std::array<FlagName, 5> names{
        {{EXTENDED_CLIENT_DATA_SUPPORTED, "EXTENDED_CLIENT_DATA_SUPPORTED"},
         {DYNVC_GFX_PROTOCOL_SUPPORTED, "DYNVC_GFX_PROTOCOL_SUPPORTED"},
         {RDP_NEG_RSP_RESERVED, "RDP_NEG_RSP_RESERVED"},
         {RESTRICTED_ADMIN_MODE_SUPPORTED, "RESTRICTED_ADMIN_MODE_SUPPORTED"},
         {REDIRECTED_AUTHENTICATION_MODE_SUPPORTED, "REDIRECTED_AUTHENTICATION_MODE_SUPPORTED"}}};
    if (bits == 0) return "(empty)";
    return join_flags(bits, names.data(), names.size());
}

std::expected<void, core::EncodeError> validate_request_data(const NegoRequestData& d) {
    for (const char ch : value_of(d)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            return std::unexpected(core::EncodeError::invalid_field(
                CR_CTX, std::holds_alternative<Cookie>(d) ? "cookie" : "routing token",
                "control character"));
        }
    }
    return {};
}

std::size_t ConnectionRequest::line_size() const noexcept {
    if (!nego_data) return 0;
    return prefix_of(*nego_data).size() + value_of(*nego_data).size() + CRLF.size();
}

std::expected<void, core::EncodeError> ConnectionRequest::encode_tpdu_body(
    core::WriteCursor& dst) const {
    if ((flags.bits & RequestFlags::CORRECTION_INFO_PRESENT) != 0)
        return std::unexpected(core::EncodeError::invalid_field(
            CR_CTX, "flags", "CORRECTION_INFO_PRESENT is not supported"));
    if (nego_data) TESSEL_TRY(validate_request_data(*nego_data));
    TESSEL_TRY(dst.ensure(CR_CTX, tpdu_body_size()));
    if (nego_data) {
        write_text(dst, prefix_of(*nego_data));
        write_text(dst, value_of(*nego_data));
        write_text(dst, CRLF);
    }
    dst.write_u8(TYPE_NEG_REQ);
    dst.write_u8(flags.bits);
    dst.write_u16(static_cast<std::uint16_t>(NEG_DATA_SIZE));
    dst.write_u32(protocol.bits);
    return {};
}

std::expected<ConnectionRequest, core::DecodeError> ConnectionRequest::decode_tpdu_body(
    core::ReadCursor& src, const tpdu::TpduHeader& header) {
    ConnectionRequest out;
    core::ReadCursor var = src.split(std::min(header.variable_part_size(), src.len()));
    const core::Bytes rest = var.remaining();
    const std::string_view text{reinterpret_cast<const char*>(rest.data()), rest.size()};
    if (text.starts_with("Cookie: ")) {
        const auto end = text.find(CRLF);
        if (end == std::string_view::npos)
            return std::unexpected(
                core::DecodeError::invalid_field(CR_CTX, "cookie", "line without CR LF"));
        const std::string_view line = text.substr(0, end);
        if (line.starts_with(COOKIE_PREFIX)) {
            out.nego_data = Cookie{std::string(line.substr(COOKIE_PREFIX.size()))};
        } else if (line.starts_with(TOKEN_PREFIX)) {
            out.nego_data = RoutingToken{std::string(line.substr(TOKEN_PREFIX.size()))};
        } else {
            return std::unexpected(
                core::DecodeError::invalid_field(CR_CTX, "cookie", "unknown cookie line"));
        }
        var.advance(end + CRLF.size());
    }
    if (var.is_empty()) return out;
    TESSEL_TRY(var.ensure(CR_CTX, NEG_DATA_SIZE));
    const std::uint8_t type = var.read_u8();
    if (type != TYPE_NEG_REQ)
        return std::unexpected(core::DecodeError::unexpected_message_type(CR_CTX, type));
    out.flags.bits = var.read_u8();
    var.advance(2);  // length
    out.protocol.bits = var.read_u32();
    return out;
}

std::expected<void, core::EncodeError> ConnectionConfirm::encode_tpdu_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(CC_CTX, NEG_DATA_SIZE));
    if (const auto* rsp = std::get_if<NegResponse>(&result)) {
        dst.write_u8(TYPE_NEG_RSP);
        dst.write_u8(rsp->flags.bits);
        dst.write_u16(static_cast<std::uint16_t>(NEG_DATA_SIZE));
        dst.write_u32(rsp->protocol.bits);
    } else {
        dst.write_u8(TYPE_NEG_FAILURE);
        dst.write_u8(0);
        dst.write_u16(static_cast<std::uint16_t>(NEG_DATA_SIZE));
        dst.write_u32(std::get<NegFailure>(result).code);
    }
    return {};
}

std::expected<ConnectionConfirm, core::DecodeError> ConnectionConfirm::decode_tpdu_body(
    core::ReadCursor& src, const tpdu::TpduHeader&) {
    if (src.is_empty()) return ConnectionConfirm{NegResponse{}};
    TESSEL_TRY(src.ensure(CC_CTX, NEG_DATA_SIZE));
    const std::uint8_t type = src.read_u8();
    const std::uint8_t flags = src.read_u8();
    src.advance(2);  // length
    const std::uint32_t value = src.read_u32();
    switch (type) {
        case TYPE_NEG_RSP:
            return ConnectionConfirm{NegResponse{ResponseFlags{flags}, SecurityProtocol{value}}};
        case TYPE_NEG_FAILURE:
            return ConnectionConfirm{NegFailure{value}};
        default:
            src.rewind(NEG_DATA_SIZE);
            return std::unexpected(core::DecodeError::unexpected_message_type(CC_CTX, type));
    }
}

}  // namespace tessel::pdu::nego
