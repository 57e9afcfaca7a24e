// Points, colours, pixel formats, codec ids, timestamps, queue depth and cache metadata.
#include "tessel/egfx/pdu/common.hpp"

#include "tessel/core/try.hpp"

namespace tessel::egfx::pdu {

namespace {
constexpr std::string_view POINT_DECODE =
    "<tessel_egfx::pdu::common::Point as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view POINT_ENCODE =
    "<tessel_egfx::pdu::common::Point as tessel_core::encode::Encode>::encode";
constexpr std::string_view COLOR_DECODE =
    "<tessel_egfx::pdu::common::Color as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view COLOR_ENCODE =
    "<tessel_egfx::pdu::common::Color as tessel_core::encode::Encode>::encode";
constexpr std::string_view TIMESTAMP_DECODE =
    "<tessel_egfx::pdu::cmd::Timestamp as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view TIMESTAMP_ENCODE =
    "<tessel_egfx::pdu::cmd::Timestamp as tessel_core::encode::Encode>::encode";
constexpr std::string_view CACHE_ENTRY_DECODE =
    "<tessel_egfx::pdu::cmd::CacheEntryMetadata as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CACHE_ENTRY_ENCODE =
    "<tessel_egfx::pdu::cmd::CacheEntryMetadata as tessel_core::encode::Encode>::encode";

// Field widths of the packed timestamp word.
constexpr std::uint32_t MS_LIMIT = 1024;
constexpr std::uint32_t SECONDS_LIMIT = 64;
constexpr std::uint32_t MINUTES_LIMIT = 64;
constexpr std::uint32_t HOURS_LIMIT = 1024;
}  // namespace

std::expected<void, core::EncodeError> Point::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(POINT_ENCODE, FIXED_SIZE));
    dst.write_u16(x);
    dst.write_u16(y);
    return {};
}

std::expected<Point, core::DecodeError> Point::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(POINT_DECODE, FIXED_SIZE));
    Point p;
    p.x = src.read_u16();
    p.y = src.read_u16();
    return p;
}

std::expected<void, core::EncodeError> Color::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(COLOR_ENCODE, FIXED_SIZE));
    dst.write_u8(b);
    dst.write_u8(g);
    dst.write_u8(r);
    dst.write_u8(xa);
    return {};
}

std::expected<Color, core::DecodeError> Color::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(COLOR_DECODE, FIXED_SIZE));
    Color c;
    c.b = src.read_u8();
    c.g = src.read_u8();
    c.r = src.read_u8();
    c.xa = src.read_u8();
    return c;
}

std::optional<PixelFormat> pixel_format_from_u8(std::uint8_t v) noexcept {
    switch (v) {
        case 0x20:
            return PixelFormat::XRgb;
        case 0x21:
            return PixelFormat::ARgb;
        default:
            return std::nullopt;
    }
}

std::optional<Codec1Type> codec1_from_u16(std::uint16_t v) noexcept {
    switch (v) {
        case 0x0000:
        case 0x0003:
        case 0x0008:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000E:
        case 0x000F:
            return static_cast<Codec1Type>(v);
        default:
            return std::nullopt;
    }
}

std::string_view codec1_name(Codec1Type c) noexcept {
    switch (c) {
        case Codec1Type::Uncompressed:
            return "Uncompressed";
        case Codec1Type::RemoteFx:
            return "RemoteFx";
        case Codec1Type::ClearCodec:
            return "ClearCodec";
        case Codec1Type::Planar:
            return "Planar";
        case Codec1Type::Avc420:
            return "Avc420";
        case Codec1Type::Alpha:
            return "Alpha";
        case Codec1Type::Avc444:
            return "Avc444";
        case Codec1Type::Avc444v2:
            return "Avc444v2";
    }
    return "Unknown";
}

Timestamp Timestamp::from_u32(std::uint32_t word) noexcept {
    Timestamp t;
    t.milliseconds = static_cast<std::uint16_t>(word & 0x3FF);
    t.seconds = static_cast<std::uint8_t>((word >> 10) & 0x3F);
    t.minutes = static_cast<std::uint8_t>((word >> 16) & 0x3F);
    t.hours = static_cast<std::uint16_t>((word >> 22) & 0x3FF);
    return t;
}

std::expected<std::uint32_t, core::EncodeError> Timestamp::to_u32() const {
    if (milliseconds >= MS_LIMIT)
        return std::unexpected(
            core::EncodeError::invalid_field(TIMESTAMP_ENCODE, "milliseconds", "out of range"));
    if (seconds >= SECONDS_LIMIT)
        return std::unexpected(
            core::EncodeError::invalid_field(TIMESTAMP_ENCODE, "seconds", "out of range"));
    if (minutes >= MINUTES_LIMIT)
        return std::unexpected(
            core::EncodeError::invalid_field(TIMESTAMP_ENCODE, "minutes", "out of range"));
    if (hours >= HOURS_LIMIT)
        return std::unexpected(
            core::EncodeError::invalid_field(TIMESTAMP_ENCODE, "hours", "out of range"));
    return std::uint32_t{milliseconds} | std::uint32_t{seconds} << 10 |
           std::uint32_t{minutes} << 16 | std::uint32_t{hours} << 22;
}

std::expected<void, core::EncodeError> Timestamp::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(TIMESTAMP_ENCODE, 4));
    TESSEL_TRY_ASSIGN(const std::uint32_t word, to_u32());
    dst.write_u32(word);
    return {};
}

std::expected<Timestamp, core::DecodeError> Timestamp::decode(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t word, src.try_read_u32(TIMESTAMP_DECODE));
    return from_u32(word);
}

QueueDepth QueueDepth::from_u32(std::uint32_t word) noexcept {
    if (word == 0) return {Kind::Unavailable, 0};
    if (word == SUSPEND_WORD) return {Kind::Suspend, 0};
    return {Kind::Count, word};
}

std::uint32_t QueueDepth::to_u32() const noexcept {
    switch (kind) {
        case Kind::Unavailable:
            return 0;
        case Kind::Suspend:
            return SUSPEND_WORD;
        case Kind::Count:
            return count;
    }
    return 0;
}

std::expected<void, core::EncodeError> CacheEntryMetadata::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(CACHE_ENTRY_ENCODE, FIXED_SIZE));
    dst.write_u64(cache_key);
    dst.write_u32(bitmap_length);
    return {};
}

std::expected<CacheEntryMetadata, core::DecodeError> CacheEntryMetadata::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(CACHE_ENTRY_DECODE, FIXED_SIZE));
    CacheEntryMetadata m;
    m.cache_key = src.read_u64();
    m.bitmap_length = src.read_u32();
    return m;
}

}  // namespace tessel::egfx::pdu
