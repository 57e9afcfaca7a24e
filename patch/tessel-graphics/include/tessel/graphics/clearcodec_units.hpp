// The wire units inside a ClearCodec bitmap: the RLEX subcodec data, the bands block with its
// V-bar records and the subcodec region list. They only parse; ClearCodecDecoder paints.
// Views in the results point into the bytes they were decoded from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::graphics::clearcodec {

struct Bgr {
    std::uint8_t b = 0;
    std::uint8_t g = 0;
    std::uint8_t r = 0;
    bool operator==(const Bgr&) const = default;
};

namespace rlex {

inline constexpr std::size_t MAX_PALETTE = 127;

struct Segment {
    std::uint32_t run_length = 0;
    std::uint8_t start_index = 0;  // start <= stop < palette size
    std::uint8_t stop_index = 0;
    bool operator==(const Segment&) const = default;
};

struct RlexData {
    std::vector<Bgr> palette;
    std::vector<Segment> segments;
};

// Palette count 0 or above 127, a short palette or segment, or a segment whose indices leave
// the palette: an error naming the field.
[[nodiscard]] std::expected<RlexData, core::DecodeError> decode_rlex(core::Bytes data);

}  // namespace rlex

namespace bands {

// A band is at most this tall: MS-RDPEGFX limits a V-bar to 52 pixels.
inline constexpr std::size_t MAX_BAND_HEIGHT = 52;

struct VBarCacheHit {
    std::uint16_t index = 0;  // 15 bits
    bool operator==(const VBarCacheHit&) const = default;
};
struct ShortVBarCacheHit {
    std::uint16_t index = 0;  // 14 bits
    std::uint8_t y_on = 0;
    bool operator==(const ShortVBarCacheHit&) const = default;
};
struct ShortVBarCacheMiss {
    std::uint8_t y_on = 0;
    std::uint8_t pixel_count = 0;  // 6 bits
    core::Bytes pixels;            // pixel_count × 3 bytes, blue green red
    bool operator==(const ShortVBarCacheMiss& o) const {
        return y_on == o.y_on && pixel_count == o.pixel_count &&
               std::equal(pixels.begin(), pixels.end(), o.pixels.begin(), o.pixels.end());
    }
};
using VBar = std::variant<VBarCacheHit, ShortVBarCacheHit, ShortVBarCacheMiss>;

struct Band {
    std::uint16_t x_start = 0;
    std::uint16_t x_end = 0;
    std::uint16_t y_start = 0;
    std::uint16_t y_end = 0;
    Bgr background;
    std::vector<VBar> vbars;  // one per column, x_start..x_end
    [[nodiscard]] std::size_t height() const noexcept { return std::size_t{y_end} - y_start + 1; }
};

// Bands until the block ends. xEnd below xStart, yEnd below yStart or a band taller than
// MAX_BAND_HEIGHT is an invalid field; short data is NotEnoughBytes.
[[nodiscard]] std::expected<std::vector<Band>, core::DecodeError> decode_vbar(core::Bytes data);

}  // namespace bands

namespace subcodec {

enum class SubcodecId : std::uint8_t { Uncompressed = 0, NsCodec = 1, Rlex = 2 };
[[nodiscard]] std::optional<SubcodecId> subcodec_id_from_u8(std::uint8_t v) noexcept;

struct Region {
    std::uint16_t x_start = 0;
    std::uint16_t y_start = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    SubcodecId id = SubcodecId::Uncompressed;
    core::Bytes data;
};

// Regions while more than 12 bytes remain; an unknown id is InvalidField "subCodecId".
[[nodiscard]] std::expected<std::vector<Region>, core::DecodeError> decode_subcodecs(
    core::Bytes data);

}  // namespace subcodec

}  // namespace tessel::graphics::clearcodec
