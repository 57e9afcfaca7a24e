// RemoteFX message decoding into the session framebuffer.
#include "tessel/session/rfx.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/rlgr.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session::rfx {

namespace prfx = pdu::codecs::rfx;

namespace {

std::string_view block_name(const prfx::Block& b) {
    static constexpr std::string_view names[] = {
        "Tile",    "Capabilities", "CapabilitySet", "Sync",   "CodecVersions", "Channels",
        "Context", "FrameBegin",   "FrameEnd",      "Region", "Extension"};
    return names[b.kind.index()];
}

std::uint8_t clamp8(std::int64_t v) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}

}  // namespace

void ycbcr_to_rgba_scalar(std::span<const std::int16_t, 4096> y,
                          std::span<const std::int16_t, 4096> cb,
                          std::span<const std::int16_t, 4096> cr,
                          std::span<std::uint8_t, 16384> out) noexcept {
    for (std::size_t i = 0; i < 4096; ++i) {
        const std::int64_t Y = std::int64_t{y[i]} * 65'536;
        const std::int64_t Cb = cb[i];
        const std::int64_t Cr = cr[i];
        out[4 * i] = clamp8(((Y + Cr * 91'915) >> 21) + 128);
        out[4 * i + 1] = clamp8(((Y - Cr * 46'818 - Cb * 22'526) >> 21) + 128);
        out[4 * i + 2] = clamp8(((Y + Cb * 115'992) >> 21) + 128);
        out[4 * i + 3] = 255;
    }
}

#if defined(__SSE2__)

namespace {

// Each sum has the form 65536·A + S with a small A and an S that fits 32 bits:
//   R: 91915 = 65536 + 26379, G: −46818 = −65536 + 18718, B: 115992 = 2·65536 − 15080.
// Since 2^21 is a multiple of 65536, (65536·A + S) >> 21 = (A + (S >> 16)) >> 5 exactly, so
// eight pixels go through 32-bit lanes with the same bytes as the 64-bit sums.
inline __m128i lo32(__m128i v) noexcept {
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
inline __m128i hi32(__m128i v) noexcept {
    return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}

// (a + b) >> 5 + 128 for two halves of 32-bit lanes, narrowed to 16 bits with saturation (the
// later unsigned pack then clamps to 0..255 as the scalar form does).
inline __m128i finish(__m128i lo, __m128i hi) noexcept {
    const __m128i bias = _mm_set1_epi32(128);
    return _mm_packs_epi32(_mm_add_epi32(_mm_srai_epi32(lo, 5), bias),
                           _mm_add_epi32(_mm_srai_epi32(hi, 5), bias));
}

}  // namespace

void ycbcr_to_rgba(std::span<const std::int16_t, 4096> y, std::span<const std::int16_t, 4096> cb,
                   std::span<const std::int16_t, 4096> cr,
                   std::span<std::uint8_t, 16384> out) noexcept {
    const __m128i k_r = _mm_set1_epi16(26'379);
    const __m128i k_b = _mm_set1_epi16(-15'080);
    const __m128i k_g =
        _mm_set_epi16(-22'526, 18'718, -22'526, 18'718, -22'526, 18'718, -22'526, 18'718);
    const __m128i alpha = _mm_set1_epi16(255);
    const auto load = [](const std::int16_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    for (std::size_t i = 0; i < 4096; i += 8) {
        const __m128i Y = load(y.data() + i);
        const __m128i Cb = load(cb.data() + i);
        const __m128i Cr = load(cr.data() + i);
        const __m128i ylo = lo32(Y), yhi = hi32(Y);
        const __m128i cblo = lo32(Cb), cbhi = hi32(Cb);
        const __m128i crlo = lo32(Cr), crhi = hi32(Cr);

        const __m128i sr = _mm_mulhi_epi16(Cr, k_r);
        const __m128i r = finish(_mm_add_epi32(_mm_add_epi32(ylo, crlo), lo32(sr)),
                                 _mm_add_epi32(_mm_add_epi32(yhi, crhi), hi32(sr)));
        const __m128i sglo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(Cr, Cb), k_g), 16);
        const __m128i sghi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(Cr, Cb), k_g), 16);
        const __m128i g = finish(_mm_add_epi32(_mm_sub_epi32(ylo, crlo), sglo),
                                 _mm_add_epi32(_mm_sub_epi32(yhi, crhi), sghi));
        const __m128i sb = _mm_mulhi_epi16(Cb, k_b);
        const __m128i b =
            finish(_mm_add_epi32(_mm_add_epi32(ylo, _mm_add_epi32(cblo, cblo)), lo32(sb)),
                   _mm_add_epi32(_mm_add_epi32(yhi, _mm_add_epi32(cbhi, cbhi)), hi32(sb)));

        const __m128i rb = _mm_packus_epi16(r, b);      // r0..r7 b0..b7
        const __m128i ga = _mm_packus_epi16(g, alpha);  // g0..g7 255..
        const __m128i rg = _mm_unpacklo_epi8(rb, ga);
        const __m128i ba = _mm_unpackhi_epi8(rb, ga);
        auto* o = reinterpret_cast<__m128i*>(out.data() + 4 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(rg, ba));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg, ba));
    }
}

#else

void ycbcr_to_rgba(std::span<const std::int16_t, 4096> y, std::span<const std::int16_t, 4096> cb,
                   std::span<const std::int16_t, 4096> cr,
                   std::span<std::uint8_t, 16384> out) noexcept {
    ycbcr_to_rgba_scalar(y, cb, cr, out);
}

#endif

DecodingContext::DecodingContext() : buf_(std::make_unique<Buffers>()) {}

std::expected<void, SessionError> DecodingContext::decode_tile(const prfx::Tile& tile,
                                                               const prfx::Quant* quants[3]) {
    const core::Bytes data[3] = {tile.y_data, tile.cb_data, tile.cr_data};
    std::array<std::int16_t, 4096>* comps[3] = {&buf_->y, &buf_->cb, &buf_->cr};
    for (int c = 0; c < 3; ++c) {
        auto& coeff = *comps[c];
        auto r = graphics::rlgr::decode(*entropy_, data[c], coeff);
        if (!r)
            return std::unexpected(SessionError::custom("decode_component").with_source(r.error()));
        graphics::decode_ll3_differential(std::span{coeff}.subspan(graphics::LL3_OFFSET));
        graphics::rfx_dequantize(coeff, quants[c]->values);
        graphics::dwt::inverse_tile(coeff, buf_->temp);
    }
    ycbcr_to_rgba(buf_->y, buf_->cb, buf_->cr, buf_->pixels);
    return {};
}

std::expected<FrameResult, SessionError> DecodingContext::decode(DecodedImage& image,
                                                                 std::uint16_t dest_left,
                                                                 std::uint16_t dest_top,
                                                                 core::ReadCursor& src) {
    const auto next = [&](std::string_view context) -> std::expected<prfx::Block, SessionError> {
        auto b = prfx::Block::decode(src);
        if (!b) return std::unexpected(SessionError::decode(context, std::move(b).error()));
        return std::move(*b);
    };

    std::optional<prfx::Block> block;
    for (;;) {
        auto b = next("decode block");
        if (!b) return std::unexpected(std::move(b).error());
        if (!std::holds_alternative<prfx::Sync>(b->kind)) {
            block = std::move(*b);
            break;
        }
        std::optional<std::vector<prfx::RfxChannel>> channels;
        std::optional<std::uint16_t> entropy;
        for (int i = 0; i < 3; ++i) {
            auto h = next("decode headers");
            if (!h) return std::unexpected(std::move(h).error());
            if (auto* ch = std::get_if<prfx::Channels>(&h->kind)) {
                channels = ch->channels;
            } else if (auto* ctx = std::get_if<prfx::Context>(&h->kind)) {
                entropy = ctx->entropy_algorithm;
            } else if (!std::holds_alternative<prfx::CodecVersions>(h->kind)) {
                return std::unexpected(SessionError::general("unexpected RFX block type"));
            }
        }
        if (!entropy) return std::unexpected(SessionError::general("context header is missing"));
        if (!channels) return std::unexpected(SessionError::general("channels header is missing"));
        if (channels->empty())
            return std::unexpected(SessionError::general("no RFX channel announced"));
        channels_ = std::move(*channels);
        entropy_ = entropy;
    }

    const auto* begin = std::get_if<prfx::FrameBegin>(&block->kind);
    if (!begin) {
        return std::unexpected(
            SessionError::reason("rfx::DecodingContext",
                                 "unexpected RFX block type: " + std::string{block_name(*block)}));
    }
    FrameResult result{begin->index, std::nullopt};
    if (channels_.empty() || !entropy_)
        return std::unexpected(SessionError::general("no RFX channel found"));
    if (channels_[0].width < 0) return std::unexpected(SessionError::general("invalid width"));
    if (channels_[0].height < 0) return std::unexpected(SessionError::general("invalid height"));
    const auto frame_w = static_cast<std::uint16_t>(channels_[0].width);
    const auto frame_h = static_cast<std::uint16_t>(channels_[0].height);

    auto region_block = next("decode region");
    if (!region_block) return std::unexpected(std::move(region_block).error());
    const auto* region = std::get_if<prfx::Region>(&region_block->kind);
    if (!region) return std::unexpected(SessionError::general("unexpected block type"));
    auto tile_block = next("decode tile_set");
    if (!tile_block) return std::unexpected(std::move(tile_block).error());
    const auto* tile_set = std::get_if<prfx::TileSet>(&tile_block->kind);
    if (!tile_set) return std::unexpected(SessionError::general("unexpected block type"));
    auto end_block = next("decode frame_end");
    if (!end_block) return std::unexpected(std::move(end_block).error());
    if (!std::holds_alternative<prfx::FrameEnd>(end_block->kind)) {
        return std::unexpected(SessionError::general("unexpected block type"));
    }

    // The clipping region: each rectangle cut at the frame, then at the image (a rectangle
    // past the image is clipped, not a reason to drop the frame). Pixels written depend only on
    // the union, so overlapping rectangles are kept as they are.
    std::vector<prfx::RfxRectangle> rects = region->rectangles;
    if (rects.empty()) rects.push_back({0, 0, frame_w, frame_h});
    std::vector<InclusiveRectangle> clip;
    std::optional<InclusiveRectangle> extents;
    for (const auto& r : rects) {
        const auto u16 = [](unsigned v) { return static_cast<std::uint16_t>(v); };
        const std::uint16_t fw1 = u16(frame_w - 1u), fh1 = u16(frame_h - 1u);
        InclusiveRectangle c{std::min(fw1, u16(dest_left + r.x)),
                             std::min(fh1, u16(dest_top + r.y)),
                             std::min(fw1, u16(dest_left + r.x + r.width - 1u)),
                             std::min(fh1, u16(dest_top + r.y + r.height - 1u))};
        if (image.width() == 0 || image.height() == 0 || c.left >= image.width() ||
            c.top >= image.height() || c.right < c.left || c.bottom < c.top) {
            continue;
        }
        c.right = std::min<std::uint16_t>(c.right, static_cast<std::uint16_t>(image.width() - 1));
        c.bottom =
            std::min<std::uint16_t>(c.bottom, static_cast<std::uint16_t>(image.height() - 1));
        clip.push_back(c);
        extents = union_of(extents, c);
    }
    result.rect = extents;
    if (!extents) return result;

    const ChannelOffsets off = channel_offsets(image.pixel_format());
    const bool rgba_rows = image.pixel_format() == ImagePixelFormat::Rgba ||
                           image.pixel_format() == ImagePixelFormat::Rgbx;
    const bool has_alpha = format_index(image.pixel_format()) % 2 == 1;
    for (const auto& tile : tile_set->tiles) {
        const std::size_t nq = tile_set->quants.size();
        if (tile.quant_idx_y >= nq || tile.quant_idx_cb >= nq || tile.quant_idx_cr >= nq) {
            core::log_record(
                core::LogLevel::Warn, log_target::RFX,
                "RemoteFX tile skipped: quant index out of range",
                {{"x", std::to_string(tile.x_idx)}, {"y", std::to_string(tile.y_idx)}});
            continue;
        }
        const prfx::Quant* quants[3] = {&tile_set->quants[tile.quant_idx_y],
                                        &tile_set->quants[tile.quant_idx_cb],
                                        &tile_set->quants[tile.quant_idx_cr]};
        if (auto r = decode_tile(tile, quants); !r) return std::unexpected(std::move(r).error());

        const auto tl = static_cast<std::uint16_t>(dest_left + 64u * tile.x_idx);
        const auto tt = static_cast<std::uint16_t>(dest_top + 64u * tile.y_idx);
        const InclusiveRectangle tr{tl, tt, static_cast<std::uint16_t>(tl + 63u),
                                    static_cast<std::uint16_t>(tt + 63u)};
        auto lifted = image.lift_pointer_if_overlapping(*extents);
        if (!lifted) return std::unexpected(std::move(lifted).error());
        std::optional<InclusiveRectangle> contribution = lifted->first;

        auto data = image.data_mut();
        for (const auto& c : clip) {
            const std::uint16_t l = std::max(c.left, tr.left), t = std::max(c.top, tr.top);
            const std::uint16_t r = std::min(c.right, tr.right), b = std::min(c.bottom, tr.bottom);
            if (l > r || t > b || tr.right < tr.left || tr.bottom < tr.top) continue;
            const std::size_t w = std::size_t{r} - l + 1;
            for (std::size_t y = t; y <= b; ++y) {
                const std::uint8_t* s =
                    buf_->pixels.data() + (y - tt) * 256 + (std::size_t{l} - tl) * 4;
                std::uint8_t* d = data.data() + y * image.stride() + std::size_t{l} * 4;
                if (rgba_rows) {
                    std::memcpy(d, s, w * 4);
                    continue;
                }
                for (std::size_t x = 0; x < w; ++x, s += 4, d += 4) {
                    d[off.red] = s[0];
                    d[off.green] = s[1];
                    d[off.blue] = s[2];
                    d[off.alpha] = has_alpha ? s[3] : 255;
                }
            }
        }
        if (lifted->second) {
            auto drawn = image.draw_pointer();
            if (!drawn) return std::unexpected(std::move(drawn).error());
            contribution = union_of(contribution, *drawn);
        }
        result.rect = union_of(result.rect, contribution);
    }
    return result;
}

}  // namespace tessel::session::rfx
