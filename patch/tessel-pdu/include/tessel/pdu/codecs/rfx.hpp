// RemoteFX (MS-RDPRFX) message blocks: one block per decode, with its block header and, for
// codec-channel blocks, the codec channel header. Data fields stay views into the input.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::codecs::rfx {

using core::DecodeError;

inline constexpr std::uint16_t BLOCK_TILE = 0xCAC3;
inline constexpr std::uint16_t BLOCK_CAPABILITIES = 0xCBC0;
inline constexpr std::uint16_t BLOCK_CAPABILITY_SET = 0xCBC1;
inline constexpr std::uint16_t BLOCK_SYNC = 0xCCC0;
inline constexpr std::uint16_t BLOCK_CODEC_VERSIONS = 0xCCC1;
inline constexpr std::uint16_t BLOCK_CHANNELS = 0xCCC2;
inline constexpr std::uint16_t BLOCK_CONTEXT = 0xCCC3;
inline constexpr std::uint16_t BLOCK_FRAME_BEGIN = 0xCCC4;
inline constexpr std::uint16_t BLOCK_FRAME_END = 0xCCC5;
inline constexpr std::uint16_t BLOCK_REGION = 0xCCC6;
inline constexpr std::uint16_t BLOCK_EXTENSION = 0xCCC7;

inline constexpr std::uint16_t ENTROPY_RLGR1 = 1;
inline constexpr std::uint16_t ENTROPY_RLGR3 = 4;

namespace data_messages {

// Ten 4-bit quantisation values, one byte each after decoding.
struct Quant {
    std::array<std::uint8_t, 10> values{};
    // Byte i gives q(2i) from its low nibble and q(2i+1) from its high nibble.
    [[nodiscard]] static std::expected<Quant, DecodeError> decode(core::ReadCursor& src);
    bool operator==(const Quant&) const = default;
};

struct RfxRectangle {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    [[nodiscard]] static std::expected<RfxRectangle, DecodeError> decode(core::ReadCursor& src);
    bool operator==(const RfxRectangle&) const = default;
};

}  // namespace data_messages

using data_messages::Quant;
using data_messages::RfxRectangle;

struct RfxChannel {
    std::int16_t width = 0;
    std::int16_t height = 0;
};

struct Tile {
    std::uint8_t quant_idx_y = 0;
    std::uint8_t quant_idx_cb = 0;
    std::uint8_t quant_idx_cr = 0;
    std::uint16_t x_idx = 0;
    std::uint16_t y_idx = 0;
    core::Bytes y_data;
    core::Bytes cb_data;
    core::Bytes cr_data;
};

struct Capabilities {
    std::uint16_t num_capsets = 0;
};
struct CapabilitySet {
    core::Bytes data;
};
struct Sync {};
struct CodecVersions {};
struct Channels {
    std::vector<RfxChannel> channels;
};
struct Context {
    std::uint16_t entropy_algorithm = ENTROPY_RLGR1;
};
struct FrameBegin {
    std::uint32_t index = 0;
    std::uint16_t number_of_regions = 0;
};
struct FrameEnd {};
struct Region {
    std::vector<RfxRectangle> rectangles;
};
struct TileSet {
    std::uint16_t entropy_algorithm = ENTROPY_RLGR1;
    std::vector<Quant> quants;
    std::vector<Tile> tiles;
};

struct Block {
    using Kind = std::variant<Tile, Capabilities, CapabilitySet, Sync, CodecVersions, Channels,
                              Context, FrameBegin, FrameEnd, Region, TileSet>;
    Kind kind;

    // Reads one block and advances past it (by its block length).
    [[nodiscard]] static std::expected<Block, DecodeError> decode(core::ReadCursor& src);
    // The type code of the block's kind.
    [[nodiscard]] std::uint16_t type_code() const noexcept;
};

}  // namespace tessel::pdu::codecs::rfx
