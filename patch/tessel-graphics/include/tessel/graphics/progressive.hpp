// Progressive RemoteFX decoding: one decoder per surface keeps every tile's coefficients
// between messages, so first passes can be refined by later upgrade passes. A message is parsed
// and validated whole before any tile state changes.
//
// Memory: a tile state takes about 72 KiB and is made on the first block that addresses its
// slot; the grid has one slot per 64 × 64 tile of the surface size the caller passes, so the
// caller bounds both through its surface limits.
//
// Thread safety: a decoder is used by one caller at a time. The debug switches are read once
// per process.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/rlgr.hpp"

namespace tessel::graphics::progressive {

inline constexpr std::size_t TILE_SIDE = 64;
inline constexpr std::size_t TILE_VALUES = TILE_SIDE * TILE_SIDE;
inline constexpr std::size_t TILE_RGBA_BYTES = TILE_VALUES * 4;

// The two diagnosis switches: on when the environment variable holds a non-empty value other
// than "0".
struct DebugSwitches {
    bool skip_upgrade = false;  // RDP_DEBUG_SKIP_UPGRADE: upgrade passes are not applied
    bool disable_diff = false;  // RDP_DEBUG_DISABLE_DIFF: differential tiles decode as absolute
};
[[nodiscard]] bool switch_value_on(const char* value) noexcept;
// Read from the environment on the first call, then the same for the whole process.
[[nodiscard]] const DebugSwitches& debug_switches();

// An update rectangle of a region (right and bottom exclusive, saturating at 65,535).
struct UpdateRect {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    bool operator==(const UpdateRect&) const = default;
};

struct DecodedTile {
    std::vector<std::uint8_t> pixels;  // 64 × 64 RGBA, alpha 255
    std::uint16_t x_idx = 0;
    std::uint16_t y_idx = 0;
    std::shared_ptr<const std::vector<UpdateRect>> rects;  // shared by the region's tiles
};

struct ProgressiveOutput {
    std::vector<DecodedTile> decoded_tiles;
    std::uint64_t region_count = 0;
    std::uint64_t simple_count = 0;
    std::uint64_t first_count = 0;
    std::uint64_t upgrade_count = 0;
    std::uint64_t quant_idx_oor = 0;
    std::uint64_t quality_idx_oor = 0;
    std::uint64_t no_first_pass = 0;
    std::uint64_t rlgr_fail = 0;  // stays 0: an entropy failure ends the decode
    std::uint16_t quality_bits = 0;
    bool context_seen = false;
    bool context_known = false;
    bool extrapolate = false;
};

class ProgressiveError {
  public:
    struct PduDecode {
        core::DecodeError error;
    };
    struct RlgrDecode {
        RfxDecodeError error;
    };
    struct MissingBlock {
        std::string_view block;
    };
    struct TileOutOfBounds {
        std::uint16_t x_idx, y_idx;
    };
    struct QuantIndex {
        std::size_t index, table_length;
    };
    using Kind = std::variant<PduDecode, RlgrDecode, MissingBlock, TileOutOfBounds, QuantIndex>;

    explicit ProgressiveError(Kind k) : kind_(std::move(k)) {}
    [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
    // "progressive PDU decode: {}", "progressive RLGR decode: {}", "progressive stream missing
    // {} block", "tile ({}, {}) out of surface bounds", "quant index {} exceeds table length {}"
    [[nodiscard]] std::string to_string() const;
    // As to_string, with the sources of a parse error.
    [[nodiscard]] std::string to_string_alternate() const;

  private:
    Kind kind_;
};

using Plane = std::array<std::int16_t, TILE_VALUES>;
using Planes = std::array<Plane, 3>;  // Y, Cb, Cr

struct TileState {
    Planes set_a{};
    Planes set_b{};
    Planes sign{};  // entropy-decoded values, refined by upgrades
    std::array<QuantValues, 3> quality_quant{};
    std::array<QuantValues, 3> combined_quant{};  // region + quality, saturating
    std::uint16_t pass_count = 0;
    std::array<std::uint8_t, 3> quant_idx{};
    std::uint8_t quality = 255;
    std::uint8_t current_set = 0;  // 0: set A, 1: set B
    bool differential = false;
    bool extrapolate = false;
};

class ProgressiveDecoder {
  public:
    explicit ProgressiveDecoder(DebugSwitches switches = debug_switches());
    ~ProgressiveDecoder();
    ProgressiveDecoder(ProgressiveDecoder&&) noexcept;
    ProgressiveDecoder& operator=(ProgressiveDecoder&&) noexcept;

    // Decodes one WireToSurface2 bitmap stream for a surface of `width` × `height`.
    [[nodiscard]] std::expected<ProgressiveOutput, ProgressiveError> decode_bitmap(
        std::uint32_t codec_context_id, std::uint16_t width, std::uint16_t height,
        core::Bytes data);

    // Takes back the pixel buffers of an output the caller is done with, for later tiles (so
    // a frame's tiles need no fresh allocation).
    void recycle(ProgressiveOutput&& output);

    // Forgets the context's flag (its encoding context was deleted).
    void remove_context(std::uint32_t codec_context_id) { context_flags_.erase(codec_context_id); }

    [[nodiscard]] const TileState* tile(std::size_t x_idx, std::size_t y_idx) const;
    [[nodiscard]] std::size_t tiles_x() const noexcept { return tiles_x_; }
    [[nodiscard]] std::size_t tiles_y() const noexcept { return tiles_y_; }
    [[nodiscard]] const std::unordered_map<std::uint32_t, std::uint8_t>& context_flags() const {
        return context_flags_;
    }

  private:
    struct Scratch;
    DebugSwitches switches_;
    std::vector<std::unique_ptr<TileState>> grid_;
    std::size_t tiles_x_ = 0;
    std::size_t tiles_y_ = 0;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    bool initialised_ = false;
    std::unordered_map<std::uint32_t, std::uint8_t> context_flags_;
    std::uint8_t last_context_flag_ = 0;
    bool extrapolate_ = false;
    std::uint32_t last_context_id_ = 0;
    std::unique_ptr<Scratch> scratch_;
    // Pixel buffers handed back, at most one 1080p frame's worth.
    static constexpr std::size_t MAX_SPARE = 510;
    std::vector<std::vector<std::uint8_t>> spare_;  // reconstruction copies, kept between tiles
};

// The colour rule of a reconstructed tile, in wide arithmetic so that hostile coefficients
// cannot overflow: R = (Y·65,536 + 91,916·Cr + 2²⁸) >> 21, G = (Y·65,536 − 22,527·Cb −
// 46,819·Cr + 2²⁸) >> 21, B = (Y·65,536 + 115,992·Cb + 2²⁸) >> 21, clamped to 0..255, A = 255.
// `rgba` holds 16,384 bytes. The vector form is used when every value is small enough for
// 32-bit sums and gives the same bytes.
void tile_to_rgba(const Plane& y, const Plane& cb, const Plane& cr,
                  std::span<std::uint8_t, TILE_RGBA_BYTES> rgba) noexcept;
void tile_to_rgba_scalar(const Plane& y, const Plane& cb, const Plane& cr,
                         std::span<std::uint8_t, TILE_RGBA_BYTES> rgba) noexcept;

}  // namespace tessel::graphics::progressive
