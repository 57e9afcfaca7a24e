// Bodies of fast-path updates, decoded by update code: bitmap rectangles, palette, surface
// commands and the pointer updates. Pixel and mask bytes stay views into the update payload;
// turning them into pixels belongs to the graphics code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/fast_path/fast_path_output.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::pdu::fast_path {

inline constexpr std::uint16_t UPDATETYPE_BITMAP = 0x0001;
inline constexpr std::uint16_t BITMAP_COMPRESSION = 0x0001;
inline constexpr std::uint16_t NO_BITMAP_COMPRESSION_HDR = 0x0400;

struct CompressedDataHeader {
    std::uint16_t main_body_size = 0;
    std::uint16_t scan_width = 0;
    std::uint16_t uncompressed_size = 0;
    bool operator==(const CompressedDataHeader&) const = default;
};

// One bitmap rectangle; `bitmap_data` excludes the compressed-data header when present.
struct BitmapData {
    geometry::InclusiveRectangle rectangle;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t bits_per_pixel = 0;
    std::uint16_t compression_flags = 0;
    std::optional<CompressedDataHeader> compressed_data_header;
    core::Bytes bitmap_data;

    // Errors: "invalid first row size" (the header's first-row size must be 0), "The width of
    // the bitmap must be divisible by 4" (its scan width), a bitmap length shorter than the
    // header, and short input.
    [[nodiscard]] static std::expected<BitmapData, DecodeError> decode(core::ReadCursor& src);
};

struct BitmapUpdateData {
    std::vector<BitmapData> rectangles;
    // updateType must be UPDATETYPE_BITMAP; a rectangle count the bytes cannot hold fails
    // before any rectangle is read.
    [[nodiscard]] static std::expected<BitmapUpdateData, DecodeError> decode(core::ReadCursor& src);
};

struct Point16 {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    [[nodiscard]] static std::expected<Point16, DecodeError> decode(core::ReadCursor& src);
    bool operator==(const Point16&) const = default;
};

struct ColorPointerAttribute {
    std::uint16_t cache_index = 0;
    Point16 hot_spot;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    core::Bytes xor_mask;
    core::Bytes and_mask;
    // Errors: "pointer height cannot be zero" (with mask data), "pointer mask scanlines
    // should be aligned to 16 bits" (a mask length that is not height rows of an even size).
    [[nodiscard]] static std::expected<ColorPointerAttribute, DecodeError> decode(
        core::ReadCursor& src);
};

struct PointerAttribute {
    std::uint16_t xor_bpp = 0;
    ColorPointerAttribute color_pointer;
    [[nodiscard]] static std::expected<PointerAttribute, DecodeError> decode(core::ReadCursor& src);
};

struct CachedPointerAttribute {
    std::uint16_t cache_index = 0;
    [[nodiscard]] static std::expected<CachedPointerAttribute, DecodeError> decode(
        core::ReadCursor& src);
};

struct LargePointerAttribute {
    std::uint16_t xor_bpp = 0;
    std::uint16_t cache_index = 0;
    Point16 hot_spot;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    core::Bytes xor_mask;
    core::Bytes and_mask;
    [[nodiscard]] static std::expected<LargePointerAttribute, DecodeError> decode(
        core::ReadCursor& src);
};

enum class FrameAction : std::uint16_t { Begin = 0, End = 1 };

struct FrameMarkerPdu {
    FrameAction frame_action = FrameAction::Begin;
    std::optional<std::uint32_t> frame_id;  // absent when the command ends after the action
};

struct ExtendedBitmapData {
    std::uint8_t bpp = 0;
    std::uint8_t codec_id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    core::Bytes data;  // the optional extended header is skipped
};

// Set Surface Bits and Stream Surface Bits; right and bottom are exclusive.
struct SurfaceBits {
    bool stream = false;
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    ExtendedBitmapData bitmap;
};

using SurfaceCommand = std::variant<SurfaceBits, FrameMarkerPdu>;

struct HiddenPointer {};
struct DefaultPointer {};
struct PaletteUpdate {
    core::Bytes data;  // raw; the session reads the entries
};
struct SurfaceCommands {
    std::vector<SurfaceCommand> commands;  // in stream order
};

using FastPathUpdate =
    std::variant<BitmapUpdateData, PaletteUpdate, SurfaceCommands, HiddenPointer, DefaultPointer,
                 Point16, ColorPointerAttribute, CachedPointerAttribute, PointerAttribute,
                 LargePointerAttribute>;

// Decodes an update body (the whole reassembled payload in `src`) by its update code. Orders
// and synchronize fail with an invalid field "updateCode" ("unsupported fast-path update
// code"); an unknown surface command type with an invalid field "cmdType" ("invalid surface
// command").
[[nodiscard]] std::expected<FastPathUpdate, DecodeError> decode_update(UpdateCode code,
                                                                       core::ReadCursor& src);

}  // namespace tessel::pdu::fast_path
