// Progressive RemoteFX block parsing. Every count is checked against the bytes left before
// anything is reserved, so a hostile count costs no memory.
#include "tessel/pdu/codecs/rfx_progressive.hpp"

#include <algorithm>

#include "tessel/core/try.hpp"

namespace tessel::pdu::codecs::rfx::progressive {

namespace {

using core::DecodeError;
using core::ReadCursor;

constexpr std::string_view COMPONENT_QUANT =
    "<tessel_pdu::codecs::rfx::progressive::ComponentCodecQuant as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view PROGRESSIVE_QUANT =
    "<tessel_pdu::codecs::rfx::progressive::ProgressiveCodecQuant as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view BLOCK_HEADER =
    "<tessel_pdu::codecs::rfx::progressive::ProgressiveBlockHeader as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view STREAM =
    "tessel_pdu::codecs::rfx::progressive::decode_progressive_stream";
constexpr std::string_view SYNC =
    "<tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CONTEXT =
    "<tessel_pdu::codecs::rfx::progressive::ProgressiveContextPdu as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view REGION =
    "<tessel_pdu::codecs::rfx::progressive::ProgressiveRegion as "
    "tessel_core::decode::Decode<'_>>::decode";

constexpr std::size_t REGION_FIXED = 12;

std::unexpected<DecodeError> invalid(std::string_view context, std::string_view field,
                                     std::string_view reason) {
    return std::unexpected(DecodeError::invalid_field(context, field, reason));
}
std::unexpected<DecodeError> short_of(std::string_view name, std::size_t received,
                                      std::size_t expected) {
    return std::unexpected(DecodeError::not_enough_bytes(name, received, expected));
}

bool is_tile(std::uint16_t type) {
    return type == BLOCK_TILE_SIMPLE || type == BLOCK_TILE_FIRST || type == BLOCK_TILE_UPGRADE;
}

// The data blocks of a tile body, in order, after its fixed part.
template <std::size_t N>
std::expected<std::array<core::Bytes, N>, DecodeError> read_blocks(
    ReadCursor& src, std::string_view name, const std::array<std::size_t, N>& lens) {
    std::size_t total = 0;
    for (std::size_t l : lens) total += l;
    TESSEL_TRY(src.ensure(name, total));
    std::array<core::Bytes, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = src.read_slice(lens[i]);
    return out;
}

std::expected<ProgressiveRegion, DecodeError> decode_region(ReadCursor& body) {
    if (body.len() < REGION_FIXED) return short_of("ProgressiveRegion", body.len(), REGION_FIXED);
    ProgressiveRegion r;
    r.tile_size = body.read_u8();
    const std::size_t num_rects = body.read_u16();
    const std::size_t num_quant = body.read_u8();
    const std::size_t num_prog_quant = body.read_u8();
    r.flags = body.read_u8();
    const std::size_t num_tiles = body.read_u16();
    (void)body.read_u32();  // tileDataSize: not compared with anything
    if (r.tile_size != 64) return invalid(REGION, "tileSize", "only 64x64 tiles supported");
    if (num_rects == 0)
        return invalid(REGION, "numRects", "region must contain at least one rectangle");
    if (num_quant > MAX_QUANT)
        return invalid(REGION, "numQuant", "quant count exceeds maximum of 7");

    TESSEL_TRY(body.ensure("ProgressiveRegion", num_rects * 8));
    r.rectangles.reserve(num_rects);
    for (std::size_t i = 0; i < num_rects; ++i) {
        TESSEL_TRY_ASSIGN(auto rect, RfxRectangle::decode(body));
        r.rectangles.push_back(rect);
    }
    TESSEL_TRY(body.ensure("ProgressiveRegion", num_quant * 5));
    TESSEL_TRY_ASSIGN(r.quants, decode_component_quant_list(body, num_quant));
    TESSEL_TRY(body.ensure("ProgressiveRegion", num_prog_quant * 16));
    TESSEL_TRY_ASSIGN(r.quality, decode_progressive_quant_list(body, num_prog_quant));

    // Each tile takes at least its block header.
    r.tiles.reserve(std::min(num_tiles, body.len() / BLOCK_HEADER_SIZE));
    for (std::size_t i = 0; i < num_tiles; ++i) {
        TESSEL_TRY_ASSIGN(const auto header, ProgressiveBlockHeader::decode(body));
        if (header.block_len < BLOCK_HEADER_SIZE)
            return invalid(REGION, "blockLen", "tile block length too small");
        const std::size_t body_len = header.block_len - BLOCK_HEADER_SIZE;
        if (body_len > body.len()) return short_of("ProgressiveRegion", body.len(), body_len);
        if (!is_tile(header.block_type))
            return invalid(REGION, "blockType", "expected tile block inside region");
        ReadCursor tile = body.split(body_len);
        switch (header.block_type) {
            case BLOCK_TILE_SIMPLE: {
                TESSEL_TRY_ASSIGN(auto t, TileSimple::decode(tile));
                r.tiles.emplace_back(t);
                break;
            }
            case BLOCK_TILE_FIRST: {
                TESSEL_TRY_ASSIGN(auto t, TileFirst::decode(tile));
                r.tiles.emplace_back(t);
                break;
            }
            default: {
                TESSEL_TRY_ASSIGN(auto t, TileUpgrade::decode(tile));
                r.tiles.emplace_back(t);
                break;
            }
        }
    }
    for (const auto& tile : r.tiles) {
        const bool in_range = std::visit(
            [&](const auto& t) {
                return t.quant_idx_y < num_quant && t.quant_idx_cb < num_quant &&
                       t.quant_idx_cr < num_quant;
            },
            tile);
        if (!in_range) return invalid(REGION, "quantIdx", "tile quant index out of range");
    }
    return r;
}

}  // namespace

std::expected<ComponentCodecQuant, DecodeError> ComponentCodecQuant::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure(COMPONENT_QUANT, 5));
    ComponentCodecQuant q;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint8_t b = src.read_u8();
        q.values[2 * i] = b & 0x0F;
        q.values[2 * i + 1] = b >> 4;
    }
    return q;
}

std::expected<ProgressiveCodecQuant, DecodeError> ProgressiveCodecQuant::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure(PROGRESSIVE_QUANT, 16));
    ProgressiveCodecQuant q;
    q.quality = src.read_u8();
    q.y = *ComponentCodecQuant::decode(src);
    q.cb = *ComponentCodecQuant::decode(src);
    q.cr = *ComponentCodecQuant::decode(src);
    return q;
}

std::expected<std::vector<ComponentCodecQuant>, DecodeError> decode_component_quant_list(
    ReadCursor& src, std::size_t count) {
    std::vector<ComponentCodecQuant> out;
    out.reserve(std::min(count, src.len() / 5));
    for (std::size_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto q, ComponentCodecQuant::decode(src));
        out.push_back(q);
    }
    return out;
}

std::expected<std::vector<ProgressiveCodecQuant>, DecodeError> decode_progressive_quant_list(
    ReadCursor& src, std::size_t count) {
    std::vector<ProgressiveCodecQuant> out;
    out.reserve(std::min(count, src.len() / 16));
    for (std::size_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto q, ProgressiveCodecQuant::decode(src));
        out.push_back(q);
    }
    return out;
}

std::expected<ProgressiveBlockHeader, DecodeError> ProgressiveBlockHeader::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure(BLOCK_HEADER, BLOCK_HEADER_SIZE));
    ProgressiveBlockHeader h;
    h.block_type = src.read_u16();
    h.block_len = src.read_u32();
    if (h.block_type < BLOCK_SYNC || h.block_type > BLOCK_TILE_UPGRADE)
        return invalid(BLOCK_HEADER, "blockType", "unknown progressive block type");
    return h;
}

namespace {

// The head every tile block starts with: its three quant indices and its grid position.
template <class Tile>
void read_tile_head(ReadCursor& src, Tile& t) {
    t.quant_idx_y = src.read_u8();
    t.quant_idx_cb = src.read_u8();
    t.quant_idx_cr = src.read_u8();
    t.x_idx = src.read_u16();
    t.y_idx = src.read_u16();
}

// The four lengths and data of a simple or first tile: Y, Cb, Cr and the tail.
template <class Tile>
std::expected<void, DecodeError> read_tile_bands(ReadCursor& src, const char* name, Tile& t) {
    const std::array<std::size_t, 4> lens{src.read_u16(), src.read_u16(), src.read_u16(),
                                          src.read_u16()};
    TESSEL_TRY_ASSIGN(const auto data, read_blocks(src, name, lens));
    t.y_data = data[0];
    t.cb_data = data[1];
    t.cr_data = data[2];
    t.tail_data = data[3];
    return {};
}

}  // namespace

std::expected<TileSimple, DecodeError> TileSimple::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure("TileSimple", 16));
    TileSimple t;
    read_tile_head(src, t);
    t.flags = src.read_u8();
    TESSEL_TRY(read_tile_bands(src, "TileSimple", t));
    return t;
}

std::expected<TileFirst, DecodeError> TileFirst::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure("TileFirst", 17));
    TileFirst t;
    read_tile_head(src, t);
    t.flags = src.read_u8();
    t.quality = src.read_u8();
    TESSEL_TRY(read_tile_bands(src, "TileFirst", t));
    return t;
}

std::expected<TileUpgrade, DecodeError> TileUpgrade::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure("TileUpgrade", 20));
    TileUpgrade t;
    read_tile_head(src, t);
    t.quality = src.read_u8();
    std::array<std::size_t, 6> lens{};
    for (auto& l : lens) l = src.read_u16();
    TESSEL_TRY_ASSIGN(const auto data, read_blocks(src, "TileUpgrade", lens));
    t.y_srl_data = data[0];
    t.y_raw_data = data[1];
    t.cb_srl_data = data[2];
    t.cb_raw_data = data[3];
    t.cr_srl_data = data[4];
    t.cr_raw_data = data[5];
    return t;
}

std::expected<std::vector<ProgressiveBlock>, DecodeError> decode_progressive_stream(
    core::Bytes data) {
    ReadCursor src{data};
    std::vector<ProgressiveBlock> blocks;
    while (src.len() >= BLOCK_HEADER_SIZE) {
        TESSEL_TRY_ASSIGN(const auto header, ProgressiveBlockHeader::decode(src));
        if (header.block_len < BLOCK_HEADER_SIZE)
            return invalid(STREAM, "blockLen", "block length too small");
        const std::size_t body_len = header.block_len - BLOCK_HEADER_SIZE;
        if (body_len > src.len()) return short_of("ProgressiveStream", src.len(), body_len);
        ReadCursor body = src.split(body_len);
        const auto fixed = [&](std::size_t n) -> std::expected<void, DecodeError> {
            if (body_len != n)
                return invalid(STREAM, "blockLen", "unexpected size for fixed-size block");
            return {};
        };
        switch (header.block_type) {
            case BLOCK_SYNC: {
                TESSEL_TRY(fixed(6));
                ProgressiveSyncPdu s;
                s.magic = body.read_u32();
                s.version = body.read_u16();
                if (s.magic != SYNC_MAGIC)
                    return invalid(SYNC, "magic", "invalid progressive sync magic");
                if (s.version != SYNC_VERSION)
                    return invalid(SYNC, "version", "unsupported progressive version");
                blocks.emplace_back(s);
                break;
            }
            case BLOCK_FRAME_BEGIN: {
                TESSEL_TRY(fixed(6));
                ProgressiveFrameBegin f;
                f.frame_index = body.read_u32();
                f.region_count = body.read_u16();
                blocks.emplace_back(f);
                break;
            }
            case BLOCK_FRAME_END:
                TESSEL_TRY(fixed(0));
                blocks.emplace_back(ProgressiveFrameEnd{});
                break;
            case BLOCK_CONTEXT: {
                TESSEL_TRY(fixed(4));
                ProgressiveContextPdu c;
                c.ctx_id = body.read_u8();
                c.tile_size = body.read_u16();
                c.flags = body.read_u8();
                if (c.tile_size != 64)
                    return invalid(CONTEXT, "tileSize", "only 64x64 tiles supported");
                blocks.emplace_back(c);
                break;
            }
            case BLOCK_REGION: {
                TESSEL_TRY_ASSIGN(auto region, decode_region(body));
                blocks.emplace_back(std::move(region));
                break;
            }
            default:
                return invalid(STREAM, "blockType", "tile block outside of region");
        }
    }
    return blocks;
}

}  // namespace tessel::pdu::codecs::rfx::progressive
