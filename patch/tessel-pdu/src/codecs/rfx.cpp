// RemoteFX block decoding. Every length is checked against the block and the block against
// the input before a field is read.
#include "tessel/pdu/codecs/rfx.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::codecs::rfx {

namespace {

constexpr std::string_view BLOCK =
    "<tessel_pdu::codecs::rfx::Block as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view QUANT =
    "<tessel_pdu::codecs::rfx::data_messages::Quant as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view RECT =
    "<tessel_pdu::codecs::rfx::data_messages::RfxRectangle as "
    "tessel_core::decode::Decode<'_>>::decode";

constexpr std::size_t BLOCK_HEADER = 6;
constexpr std::size_t CODEC_CHANNEL_HEADER = 8;
constexpr std::uint32_t SYNC_MAGIC = 0xCACCACCA;
constexpr std::uint16_t VERSION = 0x0100;
constexpr std::size_t TILE_HEADER = 19;

std::unexpected<DecodeError> invalid(std::string_view field, std::string_view reason) {
    return std::unexpected(DecodeError::invalid_field(BLOCK, field, reason));
}

bool is_codec_channel(std::uint16_t type) {
    return type == BLOCK_CONTEXT || type == BLOCK_FRAME_BEGIN || type == BLOCK_FRAME_END ||
           type == BLOCK_REGION || type == BLOCK_EXTENSION;
}

std::expected<Tile, DecodeError> decode_tile(core::ReadCursor& body) {
    TESSEL_TRY(body.ensure(BLOCK, TILE_HEADER - BLOCK_HEADER));
    Tile t;
    t.quant_idx_y = body.read_u8();
    t.quant_idx_cb = body.read_u8();
    t.quant_idx_cr = body.read_u8();
    t.x_idx = body.read_u16();
    t.y_idx = body.read_u16();
    const std::size_t y_len = body.read_u16();
    const std::size_t cb_len = body.read_u16();
    const std::size_t cr_len = body.read_u16();
    TESSEL_TRY(body.ensure(BLOCK, y_len + cb_len + cr_len));
    t.y_data = body.read_slice(y_len);
    t.cb_data = body.read_slice(cb_len);
    t.cr_data = body.read_slice(cr_len);
    return t;
}

std::expected<TileSet, DecodeError> decode_tile_set(core::ReadCursor& body) {
    TESSEL_TRY(body.ensure(BLOCK, 14));
    if (body.read_u16() != 0xCAC2) return invalid("subtype", "Invalid message type");
    (void)body.read_u16();  // idx
    const std::uint16_t properties = body.read_u16();
    TileSet set;
    set.entropy_algorithm = static_cast<std::uint16_t>((properties >> 10) & 0x0F);
    const std::size_t num_quant = body.read_u8();
    (void)body.read_u8();  // tile size
    const std::size_t num_tiles = body.read_u16();
    const std::size_t tiles_size = body.read_u32();
    TESSEL_TRY(body.ensure(BLOCK, num_quant * 5));
    set.quants.reserve(num_quant);
    for (std::size_t i = 0; i < num_quant; ++i) {
        TESSEL_TRY_ASSIGN(auto q, Quant::decode(body));
        set.quants.push_back(q);
    }
    TESSEL_TRY(body.ensure(BLOCK, tiles_size));
    auto tiles = body.split(tiles_size);
    // Each tile block takes at least its 19-byte header: a count the bytes cannot hold is
    // refused before anything is reserved.
    if (num_tiles > tiles.len() / TILE_HEADER) return invalid("numTiles", "Invalid block length");
    set.tiles.reserve(num_tiles);
    for (std::size_t i = 0; i < num_tiles; ++i) {
        TESSEL_TRY_ASSIGN(auto block, Block::decode(tiles));
        auto* tile = std::get_if<Tile>(&block.kind);
        if (!tile) return invalid("blockType", "Invalid block type");
        set.tiles.push_back(*tile);
    }
    return set;
}

}  // namespace

std::expected<Quant, DecodeError> Quant::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(QUANT, 5));
    Quant q;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint8_t b = src.read_u8();
        q.values[2 * i] = b & 0x0F;
        q.values[2 * i + 1] = b >> 4;
    }
    return q;
}

std::expected<RfxRectangle, DecodeError> RfxRectangle::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(RECT, 8));
    RfxRectangle r;
    r.x = src.read_u16();
    r.y = src.read_u16();
    r.width = src.read_u16();
    r.height = src.read_u16();
    return r;
}

std::uint16_t Block::type_code() const noexcept {
    static constexpr std::uint16_t codes[] = {
        BLOCK_TILE,           BLOCK_CAPABILITIES, BLOCK_CAPABILITY_SET, BLOCK_SYNC,
        BLOCK_CODEC_VERSIONS, BLOCK_CHANNELS,     BLOCK_CONTEXT,        BLOCK_FRAME_BEGIN,
        BLOCK_FRAME_END,      BLOCK_REGION,       BLOCK_EXTENSION};
    return codes[kind.index()];
}

std::expected<Block, DecodeError> Block::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(BLOCK, BLOCK_HEADER));
    const std::uint16_t type = src.peek_u16();
    core::ReadCursor header{src.peek_slice(BLOCK_HEADER)};
    header.advance(2);
    const std::size_t length = header.read_u32();
    const std::size_t min = is_codec_channel(type) ? CODEC_CHANNEL_HEADER : BLOCK_HEADER;
    if (length < min) return invalid("blockLen", "Invalid block length");
    TESSEL_TRY(src.ensure(BLOCK, length));
    core::ReadCursor body = src.split(length);
    body.advance(BLOCK_HEADER);

    if (is_codec_channel(type)) {
        const std::uint8_t codec_id = body.read_u8();
        const std::uint8_t channel_id = body.read_u8();
        if (codec_id != 1) return invalid("codecId", "Invalid codec ID");
        const std::uint8_t expected_channel = type == BLOCK_CONTEXT ? 0xFF : 0x00;
        if (channel_id != expected_channel) return invalid("channelId", "Invalid channel ID");
    }

    switch (type) {
        case BLOCK_TILE: {
            TESSEL_TRY_ASSIGN(auto tile, decode_tile(body));
            return Block{std::move(tile)};
        }
        case BLOCK_CAPABILITIES: {
            TESSEL_TRY(body.ensure(BLOCK, 2));
            return Block{Capabilities{body.read_u16()}};
        }
        case BLOCK_CAPABILITY_SET:
            return Block{CapabilitySet{body.read_remaining()}};
        case BLOCK_SYNC: {
            TESSEL_TRY(body.ensure(BLOCK, 6));
            if (body.read_u32() != SYNC_MAGIC) return invalid("magic", "Invalid sync magic");
            if (body.read_u16() != VERSION) return invalid("version", "Invalid sync version");
            return Block{Sync{}};
        }
        case BLOCK_CODEC_VERSIONS: {
            TESSEL_TRY(body.ensure(BLOCK, 1));
            const std::size_t n = body.read_u8();
            TESSEL_TRY(body.ensure(BLOCK, n * 3));
            for (std::size_t i = 0; i < n; ++i) {
                (void)body.read_u8();
                if (body.read_u16() != VERSION) return invalid("version", "Invalid codec version");
            }
            return Block{CodecVersions{}};
        }
        case BLOCK_CHANNELS: {
            TESSEL_TRY(body.ensure(BLOCK, 1));
            const std::size_t n = body.read_u8();
            TESSEL_TRY(body.ensure(BLOCK, n * 5));
            Channels ch;
            ch.channels.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (body.read_u8() != 0) return invalid("channelId", "Invalid channel ID");
                RfxChannel c;
                c.width = body.read_i16();
                c.height = body.read_i16();
                ch.channels.push_back(c);
            }
            return Block{std::move(ch)};
        }
        case BLOCK_CONTEXT: {
            TESSEL_TRY(body.ensure(BLOCK, 5));
            (void)body.read_u8();   // ctxId
            (void)body.read_u16();  // tile size
            const std::uint16_t properties = body.read_u16();
            const std::uint16_t et = (properties >> 9) & 0x0F;
            if (et != ENTROPY_RLGR1 && et != ENTROPY_RLGR3) {
                return invalid("entropy_algorithm", "Invalid entropy algorithm");
            }
            return Block{Context{et}};
        }
        case BLOCK_FRAME_BEGIN: {
            TESSEL_TRY(body.ensure(BLOCK, 6));
            FrameBegin f;
            f.index = body.read_u32();
            f.number_of_regions = body.read_u16();
            return Block{f};
        }
        case BLOCK_FRAME_END:
            return Block{FrameEnd{}};
        case BLOCK_REGION: {
            TESSEL_TRY(body.ensure(BLOCK, 3));
            (void)body.read_u8();  // region flags
            const std::size_t n = body.read_u16();
            TESSEL_TRY(body.ensure(BLOCK, n * 8));
            Region r;
            r.rectangles.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                TESSEL_TRY_ASSIGN(auto rect, RfxRectangle::decode(body));
                r.rectangles.push_back(rect);
            }
            return Block{std::move(r)};
        }
        case BLOCK_EXTENSION: {
            TESSEL_TRY_ASSIGN(auto set, decode_tile_set(body));
            return Block{std::move(set)};
        }
        default:
            return invalid("blockType", "Invalid block type");
    }
}

}  // namespace tessel::pdu::codecs::rfx
