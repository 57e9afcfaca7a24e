// Progressive RemoteFX (RFX_PROGRESSIVE blocks of MS-RDPEGFX): the quant records, the tile
// bodies and the whole-stream parser. The parser validates every block of a message before a
// decoder sees any of it; tile data stay views into the message bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/codecs/rfx.hpp"

namespace tessel::pdu::codecs::rfx::progressive {

inline constexpr std::uint16_t BLOCK_SYNC = 0xCCC0;
inline constexpr std::uint16_t BLOCK_FRAME_BEGIN = 0xCCC1;
inline constexpr std::uint16_t BLOCK_FRAME_END = 0xCCC2;
inline constexpr std::uint16_t BLOCK_CONTEXT = 0xCCC3;
inline constexpr std::uint16_t BLOCK_REGION = 0xCCC4;
inline constexpr std::uint16_t BLOCK_TILE_SIMPLE = 0xCCC5;
inline constexpr std::uint16_t BLOCK_TILE_FIRST = 0xCCC6;
inline constexpr std::uint16_t BLOCK_TILE_UPGRADE = 0xCCC7;

inline constexpr std::uint32_t SYNC_MAGIC = 0xCACCACCA;
inline constexpr std::uint16_t SYNC_VERSION = 0x0100;
inline constexpr std::size_t BLOCK_HEADER_SIZE = 6;
// A region holds at most this many quant records.
inline constexpr std::size_t MAX_QUANT = 7;

// Ten 4-bit quant values q0..q9 of one component (5 bytes, low nibble first).
struct ComponentCodecQuant {
    std::array<std::uint8_t, 10> values{};
    [[nodiscard]] static std::expected<ComponentCodecQuant, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ComponentCodecQuant&) const = default;
};

// One quality record: the quality and its Y, Cb and Cr quant records (16 bytes).
struct ProgressiveCodecQuant {
    std::uint8_t quality = 0;
    ComponentCodecQuant y;
    ComponentCodecQuant cb;
    ComponentCodecQuant cr;
    [[nodiscard]] static std::expected<ProgressiveCodecQuant, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ProgressiveCodecQuant&) const = default;
};

// `count` records in order; the first failing record's error unchanged.
[[nodiscard]] std::expected<std::vector<ComponentCodecQuant>, core::DecodeError>
decode_component_quant_list(core::ReadCursor& src, std::size_t count);
[[nodiscard]] std::expected<std::vector<ProgressiveCodecQuant>, core::DecodeError>
decode_progressive_quant_list(core::ReadCursor& src, std::size_t count);

struct ProgressiveBlockHeader {
    std::uint16_t block_type = 0;
    std::uint32_t block_len = 0;  // including these 6 bytes
    [[nodiscard]] static std::expected<ProgressiveBlockHeader, core::DecodeError> decode(
        core::ReadCursor& src);
};

// Tile flags bit 0: the coefficients are a difference to the tile's previous ones.
inline constexpr std::uint8_t TILE_FLAG_DIFFERENTIAL = 0x01;

struct TileSimple {
    std::uint8_t quant_idx_y = 0;
    std::uint8_t quant_idx_cb = 0;
    std::uint8_t quant_idx_cr = 0;
    std::uint16_t x_idx = 0;
    std::uint16_t y_idx = 0;
    std::uint8_t flags = 0;
    core::Bytes y_data;
    core::Bytes cb_data;
    core::Bytes cr_data;
    core::Bytes tail_data;
    // Reads the body after the block header (16-byte fixed part, then the data).
    [[nodiscard]] static std::expected<TileSimple, core::DecodeError> decode(core::ReadCursor& src);
};

struct TileFirst {
    std::uint8_t quant_idx_y = 0;
    std::uint8_t quant_idx_cb = 0;
    std::uint8_t quant_idx_cr = 0;
    std::uint16_t x_idx = 0;
    std::uint16_t y_idx = 0;
    std::uint8_t flags = 0;
    std::uint8_t quality = 0;
    core::Bytes y_data;
    core::Bytes cb_data;
    core::Bytes cr_data;
    core::Bytes tail_data;
    // Reads the body after the block header (17-byte fixed part, then the data).
    [[nodiscard]] static std::expected<TileFirst, core::DecodeError> decode(core::ReadCursor& src);
};

struct TileUpgrade {
    std::uint8_t quant_idx_y = 0;
    std::uint8_t quant_idx_cb = 0;
    std::uint8_t quant_idx_cr = 0;
    std::uint16_t x_idx = 0;
    std::uint16_t y_idx = 0;
    std::uint8_t quality = 0;
    core::Bytes y_srl_data;
    core::Bytes y_raw_data;
    core::Bytes cb_srl_data;
    core::Bytes cb_raw_data;
    core::Bytes cr_srl_data;
    core::Bytes cr_raw_data;
    // Reads the body after the block header (20-byte fixed part, then the six data blocks).
    [[nodiscard]] static std::expected<TileUpgrade, core::DecodeError> decode(
        core::ReadCursor& src);
};

using ProgressiveTile = std::variant<TileSimple, TileFirst, TileUpgrade>;

struct ProgressiveSyncPdu {
    std::uint32_t magic = SYNC_MAGIC;
    std::uint16_t version = SYNC_VERSION;
};
struct ProgressiveFrameBegin {
    std::uint32_t frame_index = 0;
    std::uint16_t region_count = 0;
};
struct ProgressiveFrameEnd {};
struct ProgressiveContextPdu {
    std::uint8_t ctx_id = 0;
    std::uint16_t tile_size = 64;
    std::uint8_t flags = 0;  // bit 0: reduce-extrapolate wavelet
};
struct ProgressiveRegion {
    std::uint8_t tile_size = 64;
    std::uint8_t flags = 0;  // bit 0: reduce-extrapolate wavelet
    std::vector<RfxRectangle> rectangles;
    std::vector<ComponentCodecQuant> quants;
    std::vector<ProgressiveCodecQuant> quality;
    std::vector<ProgressiveTile> tiles;
};

using ProgressiveBlock =
    std::variant<ProgressiveSyncPdu, ProgressiveFrameBegin, ProgressiveFrameEnd,
                 ProgressiveContextPdu, ProgressiveRegion>;

// All blocks of one message in stream order, or the first error (nothing else returned).
// Fewer than 6 trailing bytes are ignored.
[[nodiscard]] std::expected<std::vector<ProgressiveBlock>, core::DecodeError>
decode_progressive_stream(core::Bytes data);

}  // namespace tessel::pdu::codecs::rfx::progressive
