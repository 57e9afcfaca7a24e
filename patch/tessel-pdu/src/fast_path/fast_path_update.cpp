#include "tessel/pdu/fast_path/fast_path_update.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::fast_path {

namespace {

constexpr std::string_view BITMAP_DATA =
    "<tessel_pdu::bitmap::BitmapData as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view BITMAP_UPDATE =
    "<tessel_pdu::bitmap::BitmapUpdateData as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view POINTER =
    "<tessel_pdu::pointer::PointerUpdateData as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view SURFACE =
    "<tessel_pdu::surface_commands::SurfaceCommand as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view UPDATE =
    "tessel_pdu::basic_output::fast_path::FastPathUpdate::decode_cursor_with_code";

constexpr std::size_t BITMAP_DATA_FIXED = 18;
constexpr std::size_t COMPRESSED_HEADER_SIZE = 8;
constexpr std::uint16_t CMDTYPE_SET_SURFACE_BITS = 0x0001;
constexpr std::uint16_t CMDTYPE_FRAME_MARKER = 0x0004;
constexpr std::uint16_t CMDTYPE_STREAM_SURFACE_BITS = 0x0006;
constexpr std::uint8_t EX_COMPRESSED_BITMAP_HEADER_PRESENT = 0x01;
constexpr std::size_t EX_HEADER_SIZE = 24;

std::unexpected<DecodeError> invalid(std::string_view ctx, std::string_view field,
                                     std::string_view reason) {
    return std::unexpected(DecodeError::invalid_field(ctx, field, reason));
}

// A mask of `len` bytes must be `height` rows of an even number of bytes each.
std::expected<void, DecodeError> check_mask(std::size_t len, std::uint16_t height) {
    if (len == 0) return {};
    if (height == 0) return invalid(POINTER, "height", "pointer height cannot be zero");
    if (len % height != 0 || (len / height) % 2 != 0) {
        return invalid(POINTER, "mask", "pointer mask scanlines should be aligned to 16 bits");
    }
    return {};
}

}  // namespace

std::expected<BitmapData, DecodeError> BitmapData::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(BITMAP_DATA, BITMAP_DATA_FIXED));
    BitmapData b;
    b.rectangle.left = src.read_u16();
    b.rectangle.top = src.read_u16();
    b.rectangle.right = src.read_u16();
    b.rectangle.bottom = src.read_u16();
    b.width = src.read_u16();
    b.height = src.read_u16();
    b.bits_per_pixel = src.read_u16();
    b.compression_flags = src.read_u16();
    std::size_t length = src.read_u16();
    const bool compressed = (b.compression_flags & BITMAP_COMPRESSION) != 0;
    if (compressed && (b.compression_flags & NO_BITMAP_COMPRESSION_HDR) == 0) {
        if (length < COMPRESSED_HEADER_SIZE) {
            return invalid(BITMAP_DATA, "bitmapLength", "shorter than the compressed data header");
        }
        TESSEL_TRY(src.ensure(BITMAP_DATA, COMPRESSED_HEADER_SIZE));
        if (src.read_u16() != 0)
            return invalid(BITMAP_DATA, "cbCompFirstRowSize", "invalid first row size");
        CompressedDataHeader h;
        h.main_body_size = src.read_u16();
        h.scan_width = src.read_u16();
        h.uncompressed_size = src.read_u16();
        if (h.scan_width % 4 != 0) {
            return invalid(BITMAP_DATA, "cbScanWidth",
                           "The width of the bitmap must be divisible by 4");
        }
        b.compressed_data_header = h;
        length -= COMPRESSED_HEADER_SIZE;
    }
    TESSEL_TRY_ASSIGN(b.bitmap_data, src.try_read_slice(BITMAP_DATA, length));
    return b;
}

std::expected<BitmapUpdateData, DecodeError> BitmapUpdateData::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(BITMAP_UPDATE, 4));
    const std::uint16_t type = src.read_u16();
    if (type != UPDATETYPE_BITMAP)
        return invalid(BITMAP_UPDATE, "updateType", "invalid update type");
    const std::uint16_t count = src.read_u16();
    if (count > src.len() / BITMAP_DATA_FIXED) {
        return std::unexpected(DecodeError::not_enough_bytes(
            BITMAP_UPDATE, src.len(), std::size_t{count} * BITMAP_DATA_FIXED));
    }
    BitmapUpdateData u;
    u.rectangles.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto r, BitmapData::decode(src));
        u.rectangles.push_back(r);
    }
    return u;
}

std::expected<Point16, DecodeError> Point16::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(POINTER, 4));
    Point16 p;
    p.x = src.read_u16();
    p.y = src.read_u16();
    return p;
}

std::expected<ColorPointerAttribute, DecodeError> ColorPointerAttribute::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(POINTER, 14));
    ColorPointerAttribute c;
    c.cache_index = src.read_u16();
    c.hot_spot.x = src.read_u16();
    c.hot_spot.y = src.read_u16();
    c.width = src.read_u16();
    c.height = src.read_u16();
    const std::uint16_t and_len = src.read_u16();
    const std::uint16_t xor_len = src.read_u16();
    TESSEL_TRY(check_mask(xor_len, c.height));
    TESSEL_TRY(check_mask(and_len, c.height));
    TESSEL_TRY_ASSIGN(c.xor_mask, src.try_read_slice(POINTER, xor_len));
    TESSEL_TRY_ASSIGN(c.and_mask, src.try_read_slice(POINTER, and_len));
    if (!src.is_empty()) src.advance(1);  // optional pad byte
    return c;
}

std::expected<PointerAttribute, DecodeError> PointerAttribute::decode(core::ReadCursor& src) {
    PointerAttribute p;
    TESSEL_TRY_ASSIGN(p.xor_bpp, src.try_read_u16(POINTER));
    TESSEL_TRY_ASSIGN(p.color_pointer, ColorPointerAttribute::decode(src));
    return p;
}

std::expected<CachedPointerAttribute, DecodeError> CachedPointerAttribute::decode(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(auto index, src.try_read_u16(POINTER));
    return CachedPointerAttribute{index};
}

std::expected<LargePointerAttribute, DecodeError> LargePointerAttribute::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(POINTER, 20));
    LargePointerAttribute p;
    p.xor_bpp = src.read_u16();
    p.cache_index = src.read_u16();
    p.hot_spot.x = src.read_u16();
    p.hot_spot.y = src.read_u16();
    p.width = src.read_u16();
    p.height = src.read_u16();
    const std::uint32_t and_len = src.read_u32();
    const std::uint32_t xor_len = src.read_u32();
    TESSEL_TRY(check_mask(xor_len, p.height));
    TESSEL_TRY(check_mask(and_len, p.height));
    TESSEL_TRY_ASSIGN(p.xor_mask, src.try_read_slice(POINTER, xor_len));
    TESSEL_TRY_ASSIGN(p.and_mask, src.try_read_slice(POINTER, and_len));
    return p;
}

namespace {

std::expected<SurfaceCommand, DecodeError> decode_surface_command(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t type, src.try_read_u16(SURFACE));
    if (type == CMDTYPE_FRAME_MARKER) {
        FrameMarkerPdu m;
        TESSEL_TRY_ASSIGN(const std::uint16_t action, src.try_read_u16(SURFACE));
        if (action > 1) return invalid(SURFACE, "frameAction", "invalid frame action");
        m.frame_action = static_cast<FrameAction>(action);
        if (src.len() >= 4) m.frame_id = src.read_u32();
        return m;
    }
    if (type != CMDTYPE_SET_SURFACE_BITS && type != CMDTYPE_STREAM_SURFACE_BITS) {
        return invalid(SURFACE, "cmdType", "invalid surface command");
    }
    TESSEL_TRY(src.ensure(SURFACE, 8 + 12));
    SurfaceBits s;
    s.stream = type == CMDTYPE_STREAM_SURFACE_BITS;
    s.left = src.read_u16();
    s.top = src.read_u16();
    s.right = src.read_u16();
    s.bottom = src.read_u16();
    s.bitmap.bpp = src.read_u8();
    const std::uint8_t flags = src.read_u8();
    src.advance(1);  // reserved
    s.bitmap.codec_id = src.read_u8();
    s.bitmap.width = src.read_u16();
    s.bitmap.height = src.read_u16();
    const std::uint32_t length = src.read_u32();
    if ((flags & EX_COMPRESSED_BITMAP_HEADER_PRESENT) != 0) {
        TESSEL_TRY(src.ensure(SURFACE, EX_HEADER_SIZE));
        src.advance(EX_HEADER_SIZE);
    }
    TESSEL_TRY_ASSIGN(s.bitmap.data, src.try_read_slice(SURFACE, length));
    return s;
}

}  // namespace

std::expected<FastPathUpdate, DecodeError> decode_update(UpdateCode code, core::ReadCursor& src) {
    switch (code) {
        case UpdateCode::Orders:
        case UpdateCode::Synchronize:
            return invalid(UPDATE, "updateCode", "unsupported fast-path update code");
        case UpdateCode::Bitmap: {
            TESSEL_TRY_ASSIGN(auto u, BitmapUpdateData::decode(src));
            return u;
        }
        case UpdateCode::Palette:
            return PaletteUpdate{src.read_remaining()};
        case UpdateCode::SurfaceCommands: {
            SurfaceCommands cmds;
            while (!src.is_empty()) {
                TESSEL_TRY_ASSIGN(auto c, decode_surface_command(src));
                cmds.commands.push_back(c);
            }
            return cmds;
        }
        case UpdateCode::HiddenPointer:
            return HiddenPointer{};
        case UpdateCode::DefaultPointer:
            return DefaultPointer{};
        case UpdateCode::PointerPosition: {
            TESSEL_TRY_ASSIGN(auto p, Point16::decode(src));
            return p;
        }
        case UpdateCode::ColorPointer: {
            TESSEL_TRY_ASSIGN(auto p, ColorPointerAttribute::decode(src));
            return p;
        }
        case UpdateCode::CachedPointer: {
            TESSEL_TRY_ASSIGN(auto p, CachedPointerAttribute::decode(src));
            return p;
        }
        case UpdateCode::NewPointer: {
            TESSEL_TRY_ASSIGN(auto p, PointerAttribute::decode(src));
            return p;
        }
        case UpdateCode::LargePointer: {
            TESSEL_TRY_ASSIGN(auto p, LargePointerAttribute::decode(src));
            return p;
        }
    }
    return invalid(UPDATE, "updateCode", "unsupported fast-path update code");
}

}  // namespace tessel::pdu::fast_path
