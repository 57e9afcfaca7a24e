// The renderer's handler operations: capabilities, surfaces, blits, fills, copies and caches.
#include "rdp/egfx/handler.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "core/log.hpp"
#include "rdp/simd/convert.hpp"

namespace tolvarin::rdp::egfx {

namespace pdu = tessel::egfx::pdu;

namespace {
constexpr std::string_view HANDLER = "tolvarin_desktop_lib::rdp::egfx::handler";
constexpr std::string_view SURFACE = "tolvarin_desktop_lib::rdp::egfx::surface";
// A new surface starts opaque white.
constexpr std::uint8_t BLANK = 0xFF;
// The unhandled-codec warning: the first and every this many.
constexpr std::uint64_t UNHANDLED_LOG_EVERY = 60;

std::string_view version_text(pdu::CapabilityVersion v) {
    using V = pdu::CapabilityVersion;
    switch (v) {
        case V::V8:
            return "V8";
        case V::V8_1:
            return "V8.1";
        case V::V10:
            return "V10";
        case V::V10_1:
            return "V10.1";
        case V::V10_2:
            return "V10.2";
        case V::V10_3:
            return "V10.3";
        case V::V10_4:
            return "V10.4";
        case V::V10_5:
            return "V10.5";
        case V::V10_6:
            return "V10.6";
        case V::V10_6Err:
            return "V10.6err";
        case V::V10_7:
            return "V10.7";
        case V::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::string rect_text(const Rect& r) {
    return fmt::format("InclusiveRectangle {{ left: {}, top: {}, right: {}, bottom: {} }}", r.left,
                       r.top, r.right, r.bottom);
}
}  // namespace

MonotonicClock steady_clock() {
    return [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

EgfxRenderer::Parts EgfxRenderer::create(std::string session_id, MonotonicClock clock) {
    auto [tile_tx, tile_rx] = core::make_channel<EgfxBatch>(TILE_CHANNEL_CAPACITY);
    auto [reset_tx, reset_rx] = core::make_channel<ResetNotice>(0);
    auto renderer = std::make_unique<EgfxRenderer>(std::move(session_id), std::move(tile_tx),
                                                   std::move(reset_tx), std::move(clock));
    // Without a working OpenH264 neither the AVC sets nor the factory are offered.
    auto h264 = h264::probe();
    renderer->h264_available_ = h264.available;
    auto client = std::make_unique<tessel::egfx::GraphicsPipelineClient>(std::move(renderer),
                                                                         std::move(h264.factory));
    return Parts{std::move(client), std::move(tile_rx), std::move(reset_rx)};
}

EgfxRenderer::EgfxRenderer(std::string session_id, core::Sender<EgfxBatch> tiles,
                           core::Sender<ResetNotice> resets, MonotonicClock clock)
    : session_id_(std::move(session_id)),
      tile_sender_(std::move(tiles)),
      reset_sender_(std::move(resets)),
      clock_(std::move(clock)) {
    last_refresh_ = clock_();
}

std::vector<pdu::CapabilitySet> EgfxRenderer::capabilities() {
    using V = pdu::CapabilityVersion;
    if (!h264_available_)
        return {pdu::CapabilitySet::with_flags(V::V8, pdu::caps_flags::THIN_CLIENT)};
    std::vector<pdu::CapabilitySet> sets;
    for (V v : {V::V10_7, V::V10_6, V::V10_5, V::V10_4, V::V10_3})
        sets.push_back(pdu::CapabilitySet::with_flags(v, pdu::caps_flags::AVC_THIN_CLIENT));
    sets.push_back(pdu::CapabilitySet::with_flags(V::V8_1, pdu::caps_flags::AVC420_ENABLED));
    return sets;
}

void EgfxRenderer::on_capabilities_confirm(const pdu::CapabilitySet& set) {
    using V = pdu::CapabilityVersion;
    namespace f = pdu::caps_flags;
    const auto has = [&](std::uint32_t bit) { return (set.flags & bit) != 0; };
    bool avc420 = false, avc444 = false, thin = false, small = false;
    switch (set.version) {
        case V::V8:
            thin = has(f::THIN_CLIENT);
            small = has(f::SMALL_CACHE);
            break;
        case V::V8_1:
            thin = has(f::THIN_CLIENT);
            small = has(f::SMALL_CACHE);
            avc420 = has(f::AVC420_ENABLED);
            break;
        case V::V10:
        case V::V10_2:
            avc420 = avc444 = !has(f::AVC_DISABLED);
            small = has(f::SMALL_CACHE);
            break;
        case V::V10_1:
            avc420 = avc444 = true;
            break;
        case V::V10_3:
            avc420 = avc444 = !has(f::AVC_DISABLED);
            thin = has(f::AVC_THIN_CLIENT);
            break;
        case V::V10_4:
        case V::V10_5:
        case V::V10_6:
        case V::V10_6Err:
        case V::V10_7:
            avc420 = avc444 = !has(f::AVC_DISABLED);
            thin = has(f::AVC_THIN_CLIENT);
            small = has(f::SMALL_CACHE);
            break;
        case V::Unknown:
            break;
    }
    // MS-RDPEGFX 3.3.1.4: the server may cache 100 MB unless a thin-client or small-cache
    // flag of V8/V8.1/V10/V10.2 was confirmed or the set is V10.3 (16 MB). Keeping our
    // 64 MiB against a 100 MB server would drop slots it still references.
    const bool sixteen_mb =
        set.version == V::V10_3 ||
        ((set.version == V::V8 || set.version == V::V8_1) &&
         (has(f::THIN_CLIENT) || has(f::SMALL_CACHE))) ||
        ((set.version == V::V10 || set.version == V::V10_2 || set.version == V::V10_4 ||
          set.version == V::V10_5 || set.version == V::V10_6 || set.version == V::V10_6Err ||
          set.version == V::V10_7) &&
         has(f::SMALL_CACHE));
    cache_budget_ = sixteen_mb ? SMALL_CACHE_BYTES : FULL_CACHE_BYTES;
    TLOG_INFO(HANDLER,
              "EGFX: capabilities confirmed, id: {} version={} avc420={} avc444={} thin_client={} "
              "small_cache={} raw=CapabilitySet {{ version: {:#010x}, flags: {:#x}, data: {} "
              "bytes }}",
              session_id_, version_text(set.version), avc420, avc444, thin, small,
              static_cast<std::uint32_t>(set.version), set.flags, set.raw.size());
}

void EgfxRenderer::on_reset_graphics(std::uint32_t width, std::uint32_t height) {
    TLOG_INFO(HANDLER,
              "EGFX: ResetGraphics {}x{}, preserving surfaces & caches (spec-compliant), id: {}",
              width, height, session_id_);
    flush_frame();
    for (auto& [id, s] : surfaces_) {
        std::fill(s.pixels.begin(), s.pixels.end(), BLANK);
        s.dirty.clear();
        // The page clears its canvas for the new desktop size.
        s.clear_changes(true);
    }
    ++generation_;
    (void)reset_sender_.try_send(ResetNotice{width, height});
}

void EgfxRenderer::on_create_surface(const tessel::egfx::SurfaceInfo& info) {
    const std::uint16_t id = info.surface_id;
    surface_dims_[id] = {info.width, info.height};
    if (info.width == 0 || info.height == 0) {
        TLOG_WARN(SURFACE, "EGFX: CreateSurface with zero dimension ignored (id={}, {}x{})", id,
                  info.width, info.height);
        return;
    }
    const std::uint64_t bytes = std::uint64_t{info.width} * info.height * 4;
    const auto old = surfaces_.find(id);
    const std::uint64_t freed = old == surfaces_.end() ? 0 : old->second.pixels.size();
    if (info.width > MAX_SURFACE_SIDE || info.height > MAX_SURFACE_SIDE ||
        surface_bytes_ - freed + bytes > MAX_SURFACE_BYTES) {
        TLOG_WARN(SURFACE,
                  "EGFX: CreateSurface refused (id={}, {}x{}): surfaces would take {} bytes, more "
                  "than the {} allowed",
                  id, info.width, info.height, surface_bytes_ - freed + bytes, MAX_SURFACE_BYTES);
        return;
    }
    Surface s;
    try {
        s.pixels.assign(static_cast<std::size_t>(bytes), BLANK);
    } catch (const std::bad_alloc&) {
        TLOG_WARN(SURFACE, "EGFX: CreateSurface (id={}, {}x{}) could not allocate {} bytes", id,
                  info.width, info.height, bytes);
        return;
    }
    s.id = id;
    s.width = info.width;
    s.height = info.height;
    if (old != surfaces_.end()) {
        surface_bytes_ -= freed;
        surfaces_.erase(old);
    }
    surface_bytes_ += bytes;
    surfaces_.emplace(id, std::move(s));
}

void EgfxRenderer::on_delete_surface(std::uint16_t id) {
    if (auto it = surfaces_.find(id); it != surfaces_.end()) {
        surface_bytes_ -= it->second.pixels.size();
        surfaces_.erase(it);
    }
    surface_dims_.erase(id);
    rfx_states_.erase(id);
    progressive_states_.erase(id);
    progressive_contexts_.erase(id);
}

void EgfxRenderer::map_surface(std::uint16_t id, std::uint32_t x, std::uint32_t y) {
    for (auto& [other_id, s] : surfaces_) {
        if (other_id != id && s.mapped && s.output_x == x && s.output_y == y) {
            s.mapped = false;
            s.dirty.clear();
            s.clear_changes(true);
        }
    }
    auto it = surfaces_.find(id);
    if (it == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: MapSurfaceToOutput for unknown surface {}", id);
        return;
    }
    // What the page shows at the new place is not this surface's.
    it->second.clear_changes(true);
    it->second.output_x = x;
    it->second.output_y = y;
    it->second.mapped = true;
}

void EgfxRenderer::on_map_surface_to_output(std::uint16_t id, std::uint32_t x, std::uint32_t y) {
    map_surface(id, x, y);
}

void EgfxRenderer::on_map_surface_to_scaled_output(const pdu::MapSurfaceToScaledOutputPdu& p) {
    const auto it = surfaces_.find(p.surface_id);
    if (it == surfaces_.end()) {
        TLOG_WARN(HANDLER, "EGFX: MapSurfaceToScaledOutput for unknown surface {}, id: {}",
                  p.surface_id, session_id_);
        return;
    }
    if (p.target_width != it->second.width || p.target_height != it->second.height) {
        TLOG_WARN(HANDLER,
                  "EGFX: MapSurfaceToScaledOutput with non-identity scale (surface {}x{} \u2192 "
                  "target {}x{}); rendering unscaled at origin, id: {}",
                  it->second.width, it->second.height, p.target_width, p.target_height,
                  session_id_);
    }
    map_surface(p.surface_id, p.output_origin_x, p.output_origin_y);
}

void EgfxRenderer::blit_to_surface(std::uint16_t id, std::size_t x, std::size_t y, std::size_t w,
                                   std::size_t h, std::span<const std::uint8_t> data,
                                   std::size_t stride) {
    auto it = surfaces_.find(id);
    if (it == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: bitmap update for unknown surface {}", id);
        return;
    }
    it->second.blit(x, y, w, h, data, stride);
}

void EgfxRenderer::on_bitmap_update(const tessel::egfx::BitmapUpdate& u) {
    if (u.data.empty()) {
        TLOG_WARN(HANDLER, "EGFX: BitmapUpdate with empty data (codec={}), id: {}",
                  pdu::codec1_name(u.codec), session_id_);
        return;
    }
    if (u.codec == pdu::Codec1Type::ClearCodec) {
        auto it = surfaces_.find(u.surface_id);
        if (it == surfaces_.end()) {
            TLOG_WARN(SURFACE, "EGFX: bitmap update for unknown surface {}", u.surface_id);
            return;
        }
        it->second.blit_clearcodec(u.rect.left, u.rect.top, u.width, u.height, u.data);
        return;
    }
    blit_to_surface(u.surface_id, u.rect.left, u.rect.top, u.width, u.height, u.data, u.stride);
}

void EgfxRenderer::on_end_frame(std::uint32_t) {
    flush_frame();
}

void EgfxRenderer::on_close() {
    TLOG_INFO(HANDLER, "EGFX: channel closed, id: {}", session_id_);
    surfaces_.clear();
    caches_.clear();
    surface_dims_.clear();
    rfx_states_.clear();
    progressive_states_.clear();
    progressive_contexts_.clear();
    cache_bytes_ = 0;
    surface_bytes_ = 0;
}

void EgfxRenderer::on_solid_fill(const pdu::SolidFillPdu& p) {
    auto it = surfaces_.find(p.surface_id);
    if (it == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: SolidFill for unknown surface {}", p.surface_id);
        return;
    }
    Surface& s = it->second;
    const std::uint8_t rgba[4] = {p.fill_pixel.r, p.fill_pixel.g, p.fill_pixel.b, 0xFF};
    for (const auto& r : p.rectangles) {
        if (is_empty(r)) continue;
        const auto right = static_cast<std::uint16_t>(std::min<std::uint32_t>(s.width, r.right));
        const auto bottom = static_cast<std::uint16_t>(std::min<std::uint32_t>(s.height, r.bottom));
        if (r.left >= right || r.top >= s.height) continue;
        s.fill({r.left, r.top, right, bottom}, rgba);
    }
}

void EgfxRenderer::on_surface_to_surface(const pdu::SurfaceToSurfacePdu& p) {
    const auto src = surfaces_.find(p.source_surface_id);
    if (src == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: SurfaceToSurface src surface {} missing", p.source_surface_id);
        return;
    }
    const PixelBlock block = src->second.extract(p.source_rectangle);
    if (block.empty()) {
        TLOG_WARN(SURFACE, "EGFX: SurfaceToSurface src rect fully clipped (surface {})",
                  p.source_surface_id);
        return;
    }
    auto dst = surfaces_.find(p.destination_surface_id);
    if (dst == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: SurfaceToSurface dst surface {} missing",
                  p.destination_surface_id);
        return;
    }
    for (const auto& pt : p.destination_points)
        dst->second.blit(pt.x, pt.y, block.width, block.height, block.pixels);
}

void EgfxRenderer::remove_cache_entry(std::uint16_t slot) {
    auto it = caches_.find(slot);
    if (it == caches_.end()) return;
    cache_bytes_ -= std::min<std::uint64_t>(cache_bytes_, it->second.pixels.size());
    caches_.erase(it);
}

void EgfxRenderer::on_surface_to_cache(const pdu::SurfaceToCachePdu& p) {
    const auto src = surfaces_.find(p.surface_id);
    if (src == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: SurfaceToCache for unknown surface {}", p.surface_id);
        return;
    }
    PixelBlock block = src->second.extract(p.source_rectangle);
    if (block.empty()) {
        TLOG_WARN(SURFACE, "EGFX: SurfaceToCache src rect fully clipped (surface {})",
                  p.surface_id);
        return;
    }
    const std::uint64_t n = block.pixels.size();
    remove_cache_entry(p.cache_slot);
    // Eviction does not look at use: the server tracks its own slots and refills them.
    while (cache_bytes_ + n > cache_budget_ && !caches_.empty())
        remove_cache_entry(caches_.begin()->first);
    caches_[p.cache_slot] = CacheEntry{std::move(block.pixels), block.width, block.height};
    cache_bytes_ += n;
}

void EgfxRenderer::on_cache_to_surface(const pdu::CacheToSurfacePdu& p) {
    const auto entry = caches_.find(p.cache_slot);
    if (entry == caches_.end()) return;
    auto dst = surfaces_.find(p.surface_id);
    if (dst == surfaces_.end()) {
        TLOG_WARN(SURFACE, "EGFX: CacheToSurface for unknown surface {}", p.surface_id);
        return;
    }
    for (const auto& pt : p.destination_points)
        dst->second.blit(pt.x, pt.y, entry->second.width, entry->second.height,
                         entry->second.pixels);
}

void EgfxRenderer::on_evict_cache_entry(std::uint16_t slot) {
    remove_cache_entry(slot);
}

void EgfxRenderer::on_unhandled_pdu(const pdu::GfxPdu& whole) {
    const auto* p = std::get_if<pdu::WireToSurface1Pdu>(&whole.value);
    if (!p) return;
    // Planar is drawn here: the sets we advertise let a server send it, and an undrawn area
    // would stay white. Alpha only changes the alpha of an opaque desktop: counted, not drawn.
    if (p->codec_id == pdu::Codec1Type::Planar) {
        draw_planar(*p);
        return;
    }
    ++unhandled_count_;
    if (unhandled_count_ == 1 || unhandled_count_ % UNHANDLED_LOG_EVERY == 0) {
        TLOG_WARN(
            HANDLER,
            "EGFX: unhandled WireToSurface1 codec={} surface={} rect={} data_len={} count={}, "
            "id: {}",
            pdu::codec1_name(p->codec_id), p->surface_id, rect_text(p->destination_rectangle),
            p->bitmap_data.size(), unhandled_count_, session_id_);
    }
}

void EgfxRenderer::draw_planar(const pdu::WireToSurface1Pdu& p) {
    const Rect& r = p.destination_rectangle;
    if (r.right <= r.left || r.bottom <= r.top) return;
    const std::size_t w = r.right - r.left;
    const std::size_t h = r.bottom - r.top;
    planar_scratch_.clear();
    if (auto d = planar_.decode(p.bitmap_data, planar_scratch_, w, h); !d) {
        TLOG_WARN(HANDLER, "EGFX: planar decode failed (surface {}), id: {} err: {}", p.surface_id,
                  session_id_, d.error().to_string());
        return;
    }
    planar_rgba_.clear();
    // The planar output is red, green, blue, rows top to bottom.
    if (auto c = simd::rgb24_to_rgba(planar_scratch_, planar_rgba_); !c) {
        TLOG_WARN(HANDLER, "EGFX: planar decode failed (surface {}), id: {} err: {}", p.surface_id,
                  session_id_, to_string(c.error()));
        return;
    }
    blit_to_surface(p.surface_id, r.left, r.top, w, h, planar_rgba_);
}

}  // namespace tolvarin::rdp::egfx
