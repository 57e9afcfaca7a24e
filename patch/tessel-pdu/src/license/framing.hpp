// Helpers shared by the licensing PDUs: length-prefixed fields and the header written with
// the PDU's real size.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"
#include "tessel/pdu/license/license_header.hpp"

namespace tessel::pdu::license::framing {

using core::ReadCursor;
using core::WriteCursor;

// A u32 length, then that many bytes; the length is bounded before anything is read.
inline std::expected<core::Bytes, DecodeError> read_sized(ReadCursor& src, std::string_view context,
                                                          std::string_view field,
                                                          std::uint32_t max) {
    TESSEL_TRY(src.ensure(context, 4));
    const std::uint32_t len = src.read_u32();
    if (len > max) {
        src.rewind(4);
        return std::unexpected(DecodeError::invalid_field(context, field, "length out of range"));
    }
    if (src.len() < len) {
        const std::size_t have = src.len();
        src.rewind(4);
        return std::unexpected(DecodeError::not_enough_bytes(context, have, len));
    }
    return src.read_slice(len);
}

inline std::expected<void, EncodeError> write_sized(WriteCursor& dst, std::string_view context,
                                                    std::string_view field,
                                                    const std::vector<std::uint8_t>& bytes) {
    TESSEL_TRY_ASSIGN(auto len, core::cast_length<std::uint32_t>(context, field, bytes.size()));
    TESSEL_TRY(dst.ensure(context, 4 + bytes.size()));
    dst.write_u32(len);
    dst.write_slice(bytes);
    return {};
}

inline std::expected<void, EncodeError> write_header(WriteCursor& dst, const LicenseHeader& like,
                                                     std::size_t total) {
    TESSEL_TRY_ASSIGN(auto header,
                      LicenseHeader::make(like.preamble_message_type, total - LICENSE_HEADER_SIZE));
    header.security_flags = like.security_flags;
    header.security_flags_hi = like.security_flags_hi;
    header.preamble_flags = like.preamble_flags;
    return header.encode(dst);
}

}  // namespace tessel::pdu::license::framing
