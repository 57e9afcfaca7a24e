// BER subset of the MCS connect PDUs.
#include "tessel/pdu/ber.hpp"

namespace tessel::pdu::ber {

namespace {
core::DecodeError bad(std::string_view ctx, std::string_view field) {
    return core::DecodeError::invalid_field(ctx, field, "BER");
}
}  // namespace

void write_length(core::WriteCursor& dst, std::uint16_t len) noexcept {
    if (len < 0x80) {
        dst.write_u8(static_cast<std::uint8_t>(len));
    } else if (len < 0x100) {
        dst.write_u8(0x81);
        dst.write_u8(static_cast<std::uint8_t>(len));
    } else {
        dst.write_u8(0x82);
        dst.write_u16_be(len);
    }
}

std::expected<std::uint16_t, core::DecodeError> read_length(core::ReadCursor& src,
                                                            std::string_view ctx,
                                                            std::string_view field) {
    if (src.len() < 1) return std::unexpected(core::DecodeError::not_enough_bytes(ctx, 0, 1));
    const std::uint8_t b = src.peek_u8();
    if (b < 0x80) {
        src.advance(1);
        return b;
    }
    const std::size_t n = b & 0x7F;
    if (n == 0 || n > 2)
        return std::unexpected(core::DecodeError::invalid_field(ctx, field, "BER length"));
    if (src.len() < 1 + n)
        return std::unexpected(core::DecodeError::not_enough_bytes(ctx, src.len(), 1 + n));
    src.advance(1);
    return n == 1 ? std::uint16_t{src.read_u8()} : src.read_u16_be();
}

void write_application_tag(core::WriteCursor& dst, std::uint8_t tag, std::uint16_t len) noexcept {
    dst.write_u8(0x7F);
    dst.write_u8(tag);
    write_length(dst, len);
}

std::expected<std::uint16_t, core::DecodeError> read_application_tag(core::ReadCursor& src,
                                                                     std::uint8_t tag,
                                                                     std::string_view ctx) {
    if (src.len() < 2)
        return std::unexpected(core::DecodeError::not_enough_bytes(ctx, src.len(), 2));
    if (src.peek_u8() != 0x7F || src.peek_slice(2)[1] != tag)
        return std::unexpected(core::DecodeError::unexpected_message_type(ctx, src.peek_u16_be()));
    src.advance(2);
    return read_length(src, ctx, "application tag length");
}

void write_universal_tag(core::WriteCursor& dst, std::uint8_t tag, std::uint16_t len) noexcept {
    dst.write_u8(tag);
    write_length(dst, len);
}

std::expected<std::uint16_t, core::DecodeError> read_universal_tag(core::ReadCursor& src,
                                                                   std::uint8_t tag,
                                                                   std::string_view ctx,
                                                                   std::string_view field) {
    if (src.len() < 1) return std::unexpected(core::DecodeError::not_enough_bytes(ctx, 0, 1));
    if (src.peek_u8() != tag) return std::unexpected(bad(ctx, field));
    src.advance(1);
    auto len = read_length(src, ctx, field);
    if (!len) {
        src.rewind(1);
        return std::unexpected(len.error());
    }
    return len;
}

std::size_t sizeof_integer(std::uint32_t value) noexcept {
    // Shortest unsigned big-endian content, as peers write it (65,535 is 02 02 FF FF).
    std::size_t n = 1;
    while (n < 4 && (value >> (8 * n)) != 0) ++n;
    return 2 + n;
}

void write_integer(core::WriteCursor& dst, std::uint32_t value) noexcept {
    const std::size_t n = sizeof_integer(value) - 2;
    dst.write_u8(TAG_INTEGER);
    dst.write_u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = n; i-- > 0;) dst.write_u8(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::expected<std::uint32_t, core::DecodeError> read_integer(core::ReadCursor& src,
                                                             std::string_view ctx,
                                                             std::string_view field) {
    const std::size_t start = src.pos();
    auto len = read_universal_tag(src, TAG_INTEGER, ctx, field);
    if (!len) return std::unexpected(len.error());
    if (*len == 0 || *len > 5 || src.len() < *len) {
        src.rewind(src.pos() - start);
        return std::unexpected(bad(ctx, field));
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < *len; ++i) v = (v << 8) | src.read_u8();
    if (v > 0xFFFFFFFFu) {
        src.rewind(src.pos() - start);
        return std::unexpected(bad(ctx, field));
    }
    return static_cast<std::uint32_t>(v);
}

void write_bool(core::WriteCursor& dst, bool value) noexcept {
    dst.write_u8(TAG_BOOLEAN);
    dst.write_u8(1);
    dst.write_u8(value ? 0xFF : 0x00);
}

std::expected<bool, core::DecodeError> read_bool(core::ReadCursor& src, std::string_view ctx,
                                                 std::string_view field) {
    const std::size_t start = src.pos();
    auto len = read_universal_tag(src, TAG_BOOLEAN, ctx, field);
    if (!len) return std::unexpected(len.error());
    if (*len != 1 || src.len() < 1) {
        src.rewind(src.pos() - start);
        return std::unexpected(bad(ctx, field));
    }
    return src.read_u8() != 0;
}

void write_enumerated(core::WriteCursor& dst, std::uint8_t value) noexcept {
    dst.write_u8(TAG_ENUMERATED);
    dst.write_u8(1);
    dst.write_u8(value);
}

std::expected<std::uint8_t, core::DecodeError> read_enumerated(core::ReadCursor& src,
                                                               std::string_view ctx,
                                                               std::string_view field) {
    const std::size_t start = src.pos();
    auto len = read_universal_tag(src, TAG_ENUMERATED, ctx, field);
    if (!len) return std::unexpected(len.error());
    if (*len != 1 || src.len() < 1) {
        src.rewind(src.pos() - start);
        return std::unexpected(bad(ctx, field));
    }
    return src.read_u8();
}

void write_octet_string(core::WriteCursor& dst, core::Bytes bytes) noexcept {
    write_universal_tag(dst, TAG_OCTET_STRING, static_cast<std::uint16_t>(bytes.size()));
    dst.write_slice(bytes);
}

std::expected<core::Bytes, core::DecodeError> read_octet_string(core::ReadCursor& src,
                                                                std::string_view ctx,
                                                                std::string_view field) {
    const std::size_t start = src.pos();
    auto len = read_universal_tag(src, TAG_OCTET_STRING, ctx, field);
    if (!len) return std::unexpected(len.error());
    if (src.len() < *len) {
        const std::size_t have = src.len();
        src.rewind(src.pos() - start);
        return std::unexpected(core::DecodeError::not_enough_bytes(ctx, have, *len));
    }
    return src.read_slice(*len);
}

}  // namespace tessel::pdu::ber
