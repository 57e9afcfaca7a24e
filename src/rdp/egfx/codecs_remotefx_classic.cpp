// Classic RemoteFX bitmaps of the graphics pipeline (WireToSurface1 with codec RemoteFx): the
// block walk with its per-surface handshake, and the tiles decoded on the data-parallel pool.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "rdp/egfx/codecs.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/graphics_error.hpp"
#include "rdp/parallel.hpp"
#include "rdp/simd/convert.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/rlgr.hpp"

namespace tolvarin::rdp::egfx {

namespace rfx = tessel::pdu::codecs::rfx;
namespace graphics = tessel::graphics;

namespace {

constexpr std::string_view HANDLER = "tolvarin_desktop_lib::rdp::egfx::handler";
constexpr std::string_view CLASSIC = "tolvarin_desktop_lib::rdp::egfx::codecs::remotefx_classic";
constexpr std::size_t TILE_SIDE = 64;
constexpr std::size_t TILE_STRIDE = TILE_SIDE * 4;
// The "decode path active" record: the first PDU and every this many.
constexpr std::uint64_t CLASSIC_LOG_EVERY = 30;
// A tile index beyond this puts the tile at the coordinate limit.
constexpr std::uint16_t MAX_TILE_INDEX = 1'023;
constexpr std::uint32_t COORD_MAX = 65'535;

std::uint16_t sat_add(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(a + b, COORD_MAX));
}
std::uint32_t tile_offset(std::uint16_t index) {
    return index > MAX_TILE_INDEX ? COORD_MAX : std::uint32_t{index} * TILE_SIDE;
}

// One thread's tile workspace, made on its first tile and kept until the thread ends.
struct TileScratch {
    std::array<std::uint8_t, simd::kTileRgbaBytes> pixels{};
    std::array<std::int16_t, 4'096> y{};
    std::array<std::int16_t, 4'096> cb{};
    std::array<std::int16_t, 4'096> cr{};
    std::array<std::int16_t, 4'096> work{};
};
TileScratch& rfx_tile_scratch() {
    thread_local std::unique_ptr<TileScratch> scratch;
    if (!scratch) scratch = std::make_unique<TileScratch>();
    return *scratch;
}

}  // namespace

namespace remotefx_classic {

std::vector<DecodedPiece> decode_tile(const rfx::Tile& tile, std::span<const rfx::Quant> quants,
                                      std::uint16_t entropy_algorithm, std::span<const Rect> rects,
                                      const Rect& dest) {
    const std::uint32_t tx = sat_add(dest.left, tile_offset(tile.x_idx));
    const std::uint32_t ty = sat_add(dest.top, tile_offset(tile.y_idx));
    const std::uint32_t tx_end = sat_add(tx, TILE_SIDE);
    const std::uint32_t ty_end = sat_add(ty, TILE_SIDE);
    if (!(dest.left < tx_end && dest.top < ty_end && tx < dest.right && ty < dest.bottom)) {
        return {};
    }
    const std::size_t have = quants.size();
    if (tile.quant_idx_y >= have || tile.quant_idx_cb >= have || tile.quant_idx_cr >= have) {
        TLOG_WARN(CLASSIC,
                  "EGFX classic RFX: tile dropped — invalid quant indices (y={}, cb={}, cr={}, "
                  "have {})",
                  tile.quant_idx_y, tile.quant_idx_cb, tile.quant_idx_cr, have);
        return {};
    }
    TileScratch& s = rfx_tile_scratch();
    struct Component {
        const char* name;
        tessel::core::Bytes data;
        std::uint8_t quant;
        std::array<std::int16_t, 4'096>* plane;
    };
    const Component components[] = {{"Y", tile.y_data, tile.quant_idx_y, &s.y},
                                    {"Cb", tile.cb_data, tile.quant_idx_cb, &s.cb},
                                    {"Cr", tile.cr_data, tile.quant_idx_cr, &s.cr}};
    for (const auto& c : components) {
        if (auto r = graphics::rlgr::decode(entropy_algorithm, c.data, *c.plane); !r) {
            TLOG_WARN(CLASSIC, "EGFX classic RFX: {} decode failed: {}", c.name,
                      GraphicsError::caused(GraphicsError::Kind::Codec, "rlgr::decode",
                                            core::ErrorSource(r.error()))
                          .to_string());
            return {};
        }
        graphics::decode_ll3_differential(
            std::span(*c.plane).subspan(graphics::LL3_OFFSET, graphics::LL3_SIZE));
        graphics::rfx_dequantize(*c.plane, quants[c.quant].values);
        graphics::dwt::inverse_tile(*c.plane, s.work);
    }
    simd::ycbcr_tile_to_rgba(s.y, s.cb, s.cr, s.pixels);

    std::vector<DecodedPiece> pieces;
    for (const auto& r : rects) {
        const std::uint32_t x0 = std::max({tx, std::uint32_t{r.left}, std::uint32_t{dest.left}});
        const std::uint32_t y0 = std::max({ty, std::uint32_t{r.top}, std::uint32_t{dest.top}});
        const std::uint32_t x1 =
            std::min({tx_end, std::uint32_t{r.right}, std::uint32_t{dest.right}});
        const std::uint32_t y1 =
            std::min({ty_end, std::uint32_t{r.bottom}, std::uint32_t{dest.bottom}});
        if (x0 >= x1 || y0 >= y1) continue;
        const std::size_t w = x1 - x0;
        const std::size_t h = y1 - y0;
        DecodedPiece piece{pixel_pool::take(w * h * 4), static_cast<std::uint16_t>(x0),
                           static_cast<std::uint16_t>(y0), static_cast<std::uint16_t>(w),
                           static_cast<std::uint16_t>(h)};
        const std::size_t src = ((y0 - ty) * TILE_SIDE + (x0 - tx)) * 4;
        for (std::size_t row = 0; row < h; ++row) {
            std::memcpy(piece.pixels.data() + row * w * 4,
                        s.pixels.data() + src + row * TILE_STRIDE, w * 4);
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace remotefx_classic

namespace {

// Update rectangles of a Region in surface coordinates.
std::vector<Rect> region_rects(const rfx::Region& region, const Rect& dest,
                               const RfxSurfaceState& state) {
    std::vector<Rect> out;
    for (const auto& r : region.rectangles) {
        const std::uint16_t left = sat_add(dest.left, r.x);
        const std::uint16_t top = sat_add(dest.top, r.y);
        const auto right = std::min<std::uint16_t>(sat_add(left, r.width), dest.right);
        const auto bottom = std::min<std::uint16_t>(sat_add(top, r.height), dest.bottom);
        if (left < right && top < bottom) out.push_back({left, top, right, bottom});
    }
    if (region.rectangles.empty()) {
        std::uint16_t right = dest.right;
        std::uint16_t bottom = dest.bottom;
        if (state.channel_width != 0) {
            right = std::min<std::uint16_t>(right, sat_add(dest.left, state.channel_width));
        }
        if (state.channel_height != 0) {
            bottom = std::min<std::uint16_t>(bottom, sat_add(dest.top, state.channel_height));
        }
        if (dest.left < right && dest.top < bottom)
            out.push_back({dest.left, dest.top, right, bottom});
    }
    return out;
}

}  // namespace

void EgfxRenderer::on_remote_fx(const tessel::egfx::pdu::WireToSurface1Pdu& pdu) {
    ++classic_frames_;
    if (classic_frames_ == 1 || classic_frames_ % CLASSIC_LOG_EVERY == 0) {
        TLOG_INFO(HANDLER,
                  "EGFX: classic RemoteFX decode path active — frames={} (WireToSurface1 "
                  "codec=RemoteFx, no DEC), id: {}",
                  classic_frames_, session_id_);
    }
    const Rect& dest = pdu.destination_rectangle;
    if (!(dest.left < dest.right && dest.top < dest.bottom)) {
        TLOG_WARN(CLASSIC,
                  "EGFX classic RFX: invalid destination rectangle l={} t={} r={} b={}, "
                  "surface={} id: {}",
                  dest.left, dest.top, dest.right, dest.bottom, pdu.surface_id, session_id_);
        return;
    }
    RfxSurfaceState& state = rfx_states_[pdu.surface_id];
    if (pdu.bitmap_data.empty()) return;

    std::vector<DecodedPiece> pieces;
    const auto fail = [&](const GraphicsError& error) {
        for (auto& p : pieces) pixel_pool::release_small(std::move(p.pixels));
        TLOG_WARN(HANDLER, "EGFX: classic RFX decode failed (surface {}), id: {} err: {}",
                  pdu.surface_id, session_id_, error.to_string());
        state = RfxSurfaceState{};
    };
    tessel::core::ReadCursor cur{pdu.bitmap_data};
    const auto next = [&]() -> std::expected<rfx::Block, GraphicsError> {
        auto block = rfx::Block::decode(cur);
        if (!block) {
            return std::unexpected(GraphicsError::caused(
                GraphicsError::Kind::Parse, "RFX block decode", core::ErrorSource(block.error())));
        }
        return std::move(*block);
    };
    while (!cur.is_empty()) {
        auto block = next();
        if (!block) return fail(std::move(block).error());
        if (std::holds_alternative<rfx::Sync>(block->kind)) {
            state.sync_seen = true;
        } else if (const auto* ch = std::get_if<rfx::Channels>(&block->kind)) {
            if (!ch->channels.empty()) {
                state.channel_width = static_cast<std::uint16_t>(ch->channels[0].width);
                state.channel_height = static_cast<std::uint16_t>(ch->channels[0].height);
            }
        } else if (const auto* ctx = std::get_if<rfx::Context>(&block->kind)) {
            state.entropy_algorithm = ctx->entropy_algorithm;
        } else if (std::holds_alternative<rfx::FrameBegin>(block->kind)) {
            if (!state.sync_seen) {
                TLOG_WARN(CLASSIC,
                          "EGFX classic RFX: FrameBegin before handshake, skipping frame on "
                          "surface={} id: {}",
                          pdu.surface_id, session_id_);
                while (!cur.is_empty()) {
                    auto skipped = next();
                    if (!skipped) return fail(std::move(skipped).error());
                    if (std::holds_alternative<rfx::FrameEnd>(skipped->kind)) break;
                }
                continue;
            }
            auto region = next();
            if (!region) return fail(std::move(region).error());
            const auto* reg = std::get_if<rfx::Region>(&region->kind);
            if (!reg)
                return fail(GraphicsError::make(GraphicsError::Kind::Sequence,
                                                "Expected RFX Region block"));
            const std::vector<Rect> rects = region_rects(*reg, dest, state);
            auto tileset = next();
            if (!tileset) return fail(std::move(tileset).error());
            const auto* ts = std::get_if<rfx::TileSet>(&tileset->kind);
            if (!ts) {
                return fail(GraphicsError::make(GraphicsError::Kind::Sequence,
                                                "Expected RFX TileSet block"));
            }
            const auto decode_one = [&](std::size_t i) {
                return remotefx_classic::decode_tile(ts->tiles[i], ts->quants,
                                                     state.entropy_algorithm, rects, dest);
            };
            std::vector<std::vector<DecodedPiece>> per_tile;
            if (ts->tiles.size() >= 2) {
                per_tile =
                    parallel::map_in_order<std::vector<DecodedPiece>>(ts->tiles.size(), decode_one);
            } else if (ts->tiles.size() == 1) {
                per_tile.push_back(decode_one(0));
            }
            for (auto& list : per_tile) {
                for (auto& p : list) pieces.push_back(std::move(p));
            }
            auto end = next();
            if (!end) return fail(std::move(end).error());
            if (!std::holds_alternative<rfx::FrameEnd>(end->kind)) {
                return fail(GraphicsError::make(GraphicsError::Kind::Sequence,
                                                "Expected RFX FrameEnd block"));
            }
        }
    }
    for (auto& p : pieces) {
        blit_to_surface(pdu.surface_id, p.x, p.y, p.width, p.height, p.pixels);
        pixel_pool::release_small(std::move(p.pixels));
    }
}

}  // namespace tolvarin::rdp::egfx
