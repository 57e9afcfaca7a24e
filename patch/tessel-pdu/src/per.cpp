// Aligned PER primitives.
#include "tessel/pdu/per.hpp"

namespace tessel::pdu::per {

void write_length(core::WriteCursor& dst, std::uint16_t len) noexcept {
    if (len < 0x80) {
        dst.write_u8(static_cast<std::uint8_t>(len));
    } else {
        dst.write_u16_be(static_cast<std::uint16_t>(len | 0x8000));
    }
}

std::expected<std::uint16_t, core::DecodeError> read_length(core::ReadCursor& src,
                                                            std::string_view ctx,
                                                            std::string_view field) {
    if (src.len() < 1) return std::unexpected(core::DecodeError::invalid_field(ctx, field, "PER"));
    const std::uint8_t b = src.read_u8();
    if ((b & 0x80) == 0) return b;
    if (src.len() < 1) {
        src.rewind(1);
        return std::unexpected(core::DecodeError::invalid_field(ctx, field, "PER"));
    }
    return static_cast<std::uint16_t>(((b & 0x7F) << 8) | src.read_u8());
}

void write_u16(core::WriteCursor& dst, std::uint16_t value, std::uint16_t min) noexcept {
    dst.write_u16_be(static_cast<std::uint16_t>(value - min));
}

std::expected<std::uint16_t, core::DecodeError> read_u16(core::ReadCursor& src, std::uint16_t min,
                                                         std::string_view ctx,
                                                         std::string_view field) {
    if (src.len() < 2) return std::unexpected(core::DecodeError::invalid_field(ctx, field, "PER"));
    const std::uint32_t v = std::uint32_t{src.peek_u16_be()} + min;
    if (v > 0xFFFF) return std::unexpected(core::DecodeError::invalid_field(ctx, field, "PER"));
    src.advance(2);
    return static_cast<std::uint16_t>(v);
}

std::size_t sizeof_integer(std::uint32_t value) noexcept {
    if (value <= 0xFF) return 2;
    if (value <= 0xFFFF) return 3;
    return 5;
}

void write_integer(core::WriteCursor& dst, std::uint32_t value) noexcept {
    if (value <= 0xFF) {
        dst.write_u8(1);
        dst.write_u8(static_cast<std::uint8_t>(value));
    } else if (value <= 0xFFFF) {
        dst.write_u8(2);
        dst.write_u16_be(static_cast<std::uint16_t>(value));
    } else {
        dst.write_u8(4);
        dst.write_u32_be(value);
    }
}

std::expected<std::uint32_t, core::DecodeError> read_integer(core::ReadCursor& src,
                                                             std::string_view ctx,
                                                             std::string_view field) {
    const std::size_t start = src.pos();
    auto len = read_length(src, ctx, field);
    if (!len) return std::unexpected(len.error());
    auto fail = [&]() {
        src.rewind(src.pos() - start);
        return std::unexpected(core::DecodeError::invalid_field(ctx, field, "PER"));
    };
    if (src.len() < *len) return fail();
    switch (*len) {
        case 1:
            return src.read_u8();
        case 2:
            return src.read_u16_be();
        case 4:
            return src.read_u32_be();
        default:
            return fail();
    }
}

}  // namespace tessel::pdu::per
