// Progressive RemoteFX on the renderer: one decoder per surface kept across PDUs, its tiles cut
// along their region's rectangles and blitted; a failed or panicking PDU draws nothing and
// drops the surface's decoder, so the next PDU starts from an empty state.
#include <algorithm>
#include <cstring>
#include <exception>

#include "core/log.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/graphics_error.hpp"

namespace tolvarin::rdp::egfx {

namespace progressive = tessel::graphics::progressive;

namespace {
constexpr std::string_view HANDLER = "tolvarin_desktop_lib::rdp::egfx::handler";
constexpr std::string_view DROPS = "tolvarin_desktop_lib::rdp::egfx::codecs::progressive";
// The decode-path message: the first PDU and every this many.
constexpr std::uint64_t PROGRESSIVE_LOG_EVERY = 300;
constexpr std::size_t TILE_STRIDE = progressive::TILE_SIDE * 4;

struct Piece {
    const progressive::DecodedTile* tile;
    std::uint16_t x, y, width, height;  // surface coordinates
    std::uint16_t source_x, source_y;   // inside the tile
};

std::uint32_t tile_origin(std::uint16_t index) {
    return index > 1'023 ? 65'535u : index * 64u;
}

// The visible parts of one tile: its square clipped to the surface, then to each rectangle.
void cut_tile(const progressive::DecodedTile& t, std::uint32_t width, std::uint32_t height,
              std::vector<Piece>& out) {
    const std::uint32_t x0 = tile_origin(t.x_idx);
    const std::uint32_t y0 = tile_origin(t.y_idx);
    const std::uint32_t x1 = std::min(std::min(x0 + 64, 65'535u), width);
    const std::uint32_t y1 = std::min(std::min(y0 + 64, 65'535u), height);
    if (x0 >= x1 || y0 >= y1) return;
    const auto add = [&](std::uint32_t ix0, std::uint32_t iy0, std::uint32_t ix1,
                         std::uint32_t iy1) {
        out.push_back({&t, static_cast<std::uint16_t>(ix0), static_cast<std::uint16_t>(iy0),
                       static_cast<std::uint16_t>(ix1 - ix0), static_cast<std::uint16_t>(iy1 - iy0),
                       static_cast<std::uint16_t>(ix0 - x0), static_cast<std::uint16_t>(iy0 - y0)});
    };
    if (!t.rects || t.rects->empty()) {
        add(x0, y0, x1, y1);
        return;
    }
    for (const auto& r : *t.rects) {
        const std::uint32_t ix0 = std::max<std::uint32_t>(x0, r.left);
        const std::uint32_t iy0 = std::max<std::uint32_t>(y0, r.top);
        const std::uint32_t ix1 = std::min<std::uint32_t>(x1, r.right);
        const std::uint32_t iy1 = std::min<std::uint32_t>(y1, r.bottom);
        if (ix0 < ix1 && iy0 < iy1) add(ix0, iy0, ix1, iy1);
    }
}
}  // namespace

void EgfxRenderer::on_progressive(const tessel::egfx::pdu::WireToSurface2Pdu& pdu) {
    ++progressive_frames_;
    if (progressive_frames_ == 1 || progressive_frames_ % PROGRESSIVE_LOG_EVERY == 0) {
        TLOG_INFO(HANDLER,
                  "EGFX: Progressive RFX decode path active — frames={} (WireToSurface2, "
                  "MS-RDPEGFX 2.2.4.2), id: {}",
                  progressive_frames_, session_id_);
    }
    const std::uint16_t id = pdu.surface_id;
    const std::uint32_t ctx = pdu.codec_context_id;
    const auto surface = surfaces_.find(id);
    if (surface == surfaces_.end()) {
        TLOG_WARN(HANDLER, "EGFX: Progressive RFX PDU for unknown surface {}, id: {}", id,
                  session_id_);
        return;
    }
    if (const auto it = progressive_contexts_.find(id);
        it != progressive_contexts_.end() && it->second != ctx)
        progressive_states_.erase(id);
    progressive_contexts_[id] = ctx;

    const auto fail = [&](const GraphicsError& error) {
        TLOG_WARN(HANDLER,
                  "EGFX: Progressive RFX decode failed (surface {}, ctx {}), id: {} err: {}", id,
                  ctx, session_id_, error.to_string());
        progressive_states_.erase(id);
    };
    if (!surface_dims_.contains(id))
        return fail(GraphicsError::make(GraphicsError::Kind::State,
                                        "progressive decode: surface dimensions unknown"));
    // The grid follows the surface that exists, which the surface limits bound: a refused
    // re-creation may have announced a larger size under the same id.
    const std::uint16_t width = surface->second.width;
    const std::uint16_t height = surface->second.height;
    auto& decoder = progressive_states_.try_emplace(id).first->second;

    std::expected<progressive::ProgressiveOutput, progressive::ProgressiveError> result{
        progressive::ProgressiveOutput{}};
    std::vector<Piece> pieces;
    try {
        result = decoder.decode_bitmap(ctx, width, height, pdu.bitmap_data);
        if (result) {
            const auto& out = *result;
            if (out.quant_idx_oor || out.quality_idx_oor || out.no_first_pass || out.rlgr_fail) {
                TLOG_WARN(
                    DROPS,
                    "progressive: tiles dropped on surface={} ctx={}: quant_idx_oor={} "
                    "quality_idx_oor={} no_first_pass={} rlgr_fail={} | delivered={{simple={} "
                    "first={} upgrade={}}} quality_bits=0x{:04x} extrapolate={} id={}",
                    id, ctx, out.quant_idx_oor, out.quality_idx_oor, out.no_first_pass,
                    out.rlgr_fail, out.simple_count, out.first_count, out.upgrade_count,
                    out.quality_bits, out.extrapolate, session_id_);
            }
            for (const auto& t : out.decoded_tiles) cut_tile(t, width, height, pieces);
        }
    } catch (const std::exception&) {
        TLOG_WARN(HANDLER,
                  "EGFX: Progressive RFX decode PANICKED (surface {}, ctx {}), id: {} — dropping "
                  "decoder state",
                  id, ctx, session_id_);
        progressive_states_.erase(id);
        return;
    }
    if (!result) {
        return fail(GraphicsError::caused(
            GraphicsError::Kind::Codec,
            fmt::format("progressive decode_bitmap failed (surface={} id={})", id, session_id_),
            core::ErrorSource(result.error())));
    }
    for (const Piece& p : pieces) {
        if (p.width == 0 || p.height == 0) continue;
        const std::size_t offset = std::size_t{p.source_y} * TILE_STRIDE + p.source_x * 4u;
        const std::size_t row = std::size_t{p.width} * 4;
        const std::size_t end = offset + (std::size_t{p.height} - 1) * TILE_STRIDE + row;
        if (end > p.tile->pixels.size()) {
            TLOG_WARN(HANDLER,
                      "EGFX: Progressive RFX sub-rect truncated at (x={}, y={}, w={}, h={}) on "
                      "surface {} — skipping blit, id: {}",
                      p.x, p.y, p.width, p.height, id, session_id_);
            continue;
        }
        // Straight from the tile's rows into the surface.
        blit_to_surface(id, p.x, p.y, p.width, p.height,
                        std::span<const std::uint8_t>(p.tile->pixels).subspan(offset, end - offset),
                        TILE_STRIDE);
    }
    decoder.recycle(std::move(*result));
}

void EgfxRenderer::on_delete_encoding_context(std::uint32_t codec_context_id,
                                              std::uint16_t surface_id) {
    if (auto it = progressive_states_.find(surface_id); it != progressive_states_.end())
        it->second.remove_context(codec_context_id);
}

}  // namespace tolvarin::rdp::egfx
