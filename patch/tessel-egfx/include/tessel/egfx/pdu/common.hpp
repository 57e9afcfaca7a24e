// Small value types shared by the graphics pipeline PDUs: points, colours, pixel formats,
// codec ids, the StartFrame timestamp, the acknowledgement queue depth and cache metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::egfx::pdu {

// RDPGFX_RECT16. Decoded as an inclusive rectangle, but right and bottom are exclusive in
// this pipeline: users treat them so.
using Rect16 = tessel::pdu::geometry::InclusiveRectangle;

struct Point {
    static constexpr std::size_t FIXED_SIZE = 4;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "Point"; }
    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<Point, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const Point&) const = default;
};

// RDPGFX_COLOR32, in wire order.
struct Color {
    static constexpr std::size_t FIXED_SIZE = 4;
    std::uint8_t b = 0;
    std::uint8_t g = 0;
    std::uint8_t r = 0;
    std::uint8_t xa = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "Color"; }
    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<Color, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const Color&) const = default;
};

enum class PixelFormat : std::uint8_t { XRgb = 0x20, ARgb = 0x21 };
// Any other value: nothing.
[[nodiscard]] std::optional<PixelFormat> pixel_format_from_u8(std::uint8_t v) noexcept;

// The codec of WireToSurface1; the value is the wire id.
enum class Codec1Type : std::uint16_t {
    Uncompressed = 0x0000,
    RemoteFx = 0x0003,
    ClearCodec = 0x0008,
    Planar = 0x000A,
    Avc420 = 0x000B,
    Alpha = 0x000C,
    Avc444 = 0x000E,
    Avc444v2 = 0x000F,
};
[[nodiscard]] std::optional<Codec1Type> codec1_from_u16(std::uint16_t v) noexcept;
// "Uncompressed", "RemoteFx", ... (the text of a codec in log records).
[[nodiscard]] std::string_view codec1_name(Codec1Type c) noexcept;

// The only codec of WireToSurface2 (progressive RemoteFX).
inline constexpr std::uint16_t CODEC2_REMOTEFX_PROGRESSIVE = 0x0009;

// The StartFrame time of day, packed ms | s << 10 | min << 16 | h << 22.
struct Timestamp {
    std::uint16_t milliseconds = 0;
    std::uint8_t seconds = 0;
    std::uint8_t minutes = 0;
    std::uint16_t hours = 0;
    [[nodiscard]] static Timestamp from_u32(std::uint32_t word) noexcept;
    // Milliseconds or hours of 1,024 or more, seconds or minutes of 64 or more: InvalidField
    // naming the field, "out of range".
    [[nodiscard]] std::expected<std::uint32_t, core::EncodeError> to_u32() const;
    [[nodiscard]] std::string_view name() const noexcept { return "Timestamp"; }
    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<Timestamp, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const Timestamp&) const = default;
};

// queueDepth of FrameAcknowledge: 0 unavailable, 0xFFFFFFFF suspended, otherwise a count.
struct QueueDepth {
    enum class Kind : std::uint8_t { Unavailable, Count, Suspend };
    static constexpr std::uint32_t SUSPEND_WORD = 0xFFFF'FFFF;
    Kind kind = Kind::Unavailable;
    std::uint32_t count = 0;  // Kind::Count only

    [[nodiscard]] static QueueDepth from_u32(std::uint32_t word) noexcept;
    [[nodiscard]] std::uint32_t to_u32() const noexcept;
    bool operator==(const QueueDepth&) const = default;
};

struct CacheEntryMetadata {
    static constexpr std::size_t FIXED_SIZE = 12;
    std::uint64_t cache_key = 0;
    std::uint32_t bitmap_length = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "CacheEntryMetadata"; }
    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<CacheEntryMetadata, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const CacheEntryMetadata&) const = default;
};

}  // namespace tessel::egfx::pdu
