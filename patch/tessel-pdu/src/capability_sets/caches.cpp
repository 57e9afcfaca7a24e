// Cache capability sets: bitmap cache (revisions 1 and 2), host support, glyph, offscreen,
// colour table, brush, draw nine grid and GDI+ caches.
#include "tessel/pdu/rdp/capability_sets.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::rdp {

std::size_t BitmapCacheCapability::body_size() const noexcept {
    return 36;
}
std::expected<void, core::EncodeError> BitmapCacheCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_zeros(24);  // pad1..pad6
    for (const auto& c : caches) {
        dst.write_u16(c.entries);
        dst.write_u16(c.max_cell_size);
    }
    return {};
}
std::expected<BitmapCacheCapability, core::DecodeError> BitmapCacheCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 36));
    BitmapCacheCapability c;
    src.advance(24);
    for (auto& e : c.caches) {
        e.entries = src.read_u16();
        e.max_cell_size = src.read_u16();
    }
    return c;
}

std::size_t BitmapCacheRev2Capability::body_size() const noexcept {
    return 36;
}
std::expected<void, core::EncodeError> BitmapCacheRev2Capability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(cache_flags);
    dst.write_u8(0);
    dst.write_u8(num_cell_caches);
    for (std::uint32_t v : cell_info) dst.write_u32(v);
    dst.write_zeros(12);
    return {};
}
std::expected<BitmapCacheRev2Capability, core::DecodeError> BitmapCacheRev2Capability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 36));
    BitmapCacheRev2Capability c;
    c.cache_flags = src.read_u16();
    src.advance(1);
    c.num_cell_caches = src.read_u8();
    for (auto& v : c.cell_info) v = src.read_u32();
    src.advance(12);
    return c;
}

std::size_t BitmapCacheHostSupportCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> BitmapCacheHostSupportCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u8(cache_version);
    dst.write_zeros(3);
    return {};
}
std::expected<BitmapCacheHostSupportCapability, core::DecodeError>
BitmapCacheHostSupportCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 4));
    BitmapCacheHostSupportCapability c;
    c.cache_version = src.read_u8();
    src.advance(3);
    return c;
}

std::size_t GlyphCacheCapability::body_size() const noexcept {
    return 48;
}
std::expected<void, core::EncodeError> GlyphCacheCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    for (const auto& c : glyph_cache) {
        dst.write_u16(c.entries);
        dst.write_u16(c.max_cell_size);
    }
    dst.write_u32(frag_cache);
    dst.write_u16(glyph_support_level);
    dst.write_u16(0);
    return {};
}
std::expected<GlyphCacheCapability, core::DecodeError> GlyphCacheCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 48));
    GlyphCacheCapability c;
    for (auto& e : c.glyph_cache) {
        e.entries = src.read_u16();
        e.max_cell_size = src.read_u16();
    }
    c.frag_cache = src.read_u32();
    c.glyph_support_level = src.read_u16();
    src.advance(2);
    return c;
}

std::size_t OffscreenBitmapCacheCapability::body_size() const noexcept {
    return 8;
}
std::expected<void, core::EncodeError> OffscreenBitmapCacheCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u32(is_supported ? 1 : 0);
    dst.write_u16(cache_size);
    dst.write_u16(cache_entries);
    return {};
}
std::expected<OffscreenBitmapCacheCapability, core::DecodeError>
OffscreenBitmapCacheCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 8));
    OffscreenBitmapCacheCapability c;
    c.is_supported = src.read_u32() != 0;
    c.cache_size = src.read_u16();
    c.cache_entries = src.read_u16();
    return c;
}

std::size_t ColorCacheCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> ColorCacheCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u16(table_cache_size);
    dst.write_u16(0);
    return {};
}
std::expected<ColorCacheCapability, core::DecodeError> ColorCacheCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 2));
    ColorCacheCapability c;
    c.table_cache_size = src.read_u16();
    return c;
}

std::size_t BrushCapability::body_size() const noexcept {
    return 4;
}
std::expected<void, core::EncodeError> BrushCapability::encode_body(core::WriteCursor& dst) const {
    return dst.try_write_u32(NAME, support_level);
}
std::expected<BrushCapability, core::DecodeError> BrushCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t level, src.try_read_u32(NAME));
    return BrushCapability{level};
}

std::size_t DrawNineGridCacheCapability::body_size() const noexcept {
    return 8;
}
std::expected<void, core::EncodeError> DrawNineGridCacheCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u32(support_level);
    dst.write_u16(cache_size);
    dst.write_u16(cache_entries);
    return {};
}
std::expected<DrawNineGridCacheCapability, core::DecodeError>
DrawNineGridCacheCapability::decode_body(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 8));
    DrawNineGridCacheCapability c;
    c.support_level = src.read_u32();
    c.cache_size = src.read_u16();
    c.cache_entries = src.read_u16();
    return c;
}

std::size_t DrawGdiPlusCapability::body_size() const noexcept {
    return 36;
}
std::expected<void, core::EncodeError> DrawGdiPlusCapability::encode_body(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(NAME, body_size()));
    dst.write_u32(support_level);
    dst.write_u32(gdip_version);
    dst.write_u32(cache_level);
    dst.write_array(cache_properties);
    return {};
}
std::expected<DrawGdiPlusCapability, core::DecodeError> DrawGdiPlusCapability::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(NAME, 36));
    DrawGdiPlusCapability c;
    c.support_level = src.read_u32();
    c.gdip_version = src.read_u32();
    c.cache_level = src.read_u32();
    c.cache_properties = src.read_array<24>();
    return c;
}

}  // namespace tessel::pdu::rdp
