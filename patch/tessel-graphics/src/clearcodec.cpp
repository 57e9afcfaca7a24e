// The ClearCodec decoder: header and glyph cache, then the residual, bands and subcodec layers
// painted over each other.
#include "tessel/graphics/clearcodec.hpp"

#include <algorithm>
#include <cstring>

#include "tessel/core/try.hpp"
#include "tessel/graphics/codec_panic.hpp"

namespace tessel::graphics::clearcodec {

namespace {
constexpr std::string_view DECODE_CTX = "tessel_graphics::clearcodec::ClearCodecDecoder::decode";
constexpr std::string_view GLYPH_HIT_CTX =
    "tessel_graphics::clearcodec::ClearCodecDecoder::decode::{{closure}}";
constexpr std::string_view VBAR_CTX =
    "tessel_graphics::clearcodec::ClearCodecDecoder::resolve_vbar";
constexpr std::string_view SUBCODEC_CTX =
    "tessel_graphics::clearcodec::ClearCodecDecoder::decode_subcodec_region";
constexpr std::size_t COMPOSITE_HEADER = 12;
constexpr std::size_t RESIDUAL_RUN = 4;

using Run = detail::ResidualRun;

// Parses every run into `runs` (emptied first; its allocation is kept across messages).
[[nodiscard]] std::expected<void, core::DecodeError> parse_residual(core::Bytes data,
                                                                    std::vector<Run>& runs) {
    core::ReadCursor src{data};
    runs.clear();
    // 1 to 3 trailing bytes are not a run and are ignored.
    while (src.len() >= RESIDUAL_RUN) {
        Run run;
        run.color.b = src.read_u8();
        run.color.g = src.read_u8();
        run.color.r = src.read_u8();
        run.length = src.read_u8();
        if (run.length == 0xFF) {
            TESSEL_TRY_ASSIGN(run.length, src.try_read_u16("RgbRunSegment"));
            if (run.length == 0xFFFF) {
                TESSEL_TRY_ASSIGN(run.length, src.try_read_u32("RgbRunSegment"));
            }
        }
        runs.push_back(run);
    }
    return {};
}

// Paints `n` pixels of one opaque colour from `p` on.
void fill_pixels(std::uint8_t* p, std::size_t n, Bgr c) noexcept {
    const std::uint8_t px[4] = {c.b, c.g, c.r, 0xFF};
    std::uint32_t word;
    std::memcpy(&word, px, 4);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(p + i * 4, &word, 4);
}
}  // namespace

struct ClearCodecDecoder::Canvas {
    std::uint8_t* pixels;
    std::size_t width;
    std::size_t height;
    void put(std::size_t x, std::size_t y, Bgr c) noexcept {
        std::uint8_t* p = pixels + (y * width + x) * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 0xFF;
    }
};

ClearCodecDecoder::ClearCodecDecoder()
    : vbars_(VBAR_CACHE_SIZE), short_vbars_(SHORT_VBAR_CACHE_SIZE), glyphs_(GLYPH_CACHE_SIZE) {}

std::uint8_t* ClearCodecDecoder::bitmap_of(std::size_t bytes) {
    // Grown, never shrunk: a session's bitmaps keep coming at the same few sizes. Not
    // zero-filled: decode clears exactly the pixels no residual run paints.
    // Never a null buffer, not even for an empty bitmap: memset and memcpy take no null.
    if (bytes > bitmap_capacity_ || !bitmap_) {
        bitmap_.reset();
        bitmap_capacity_ = std::max<std::size_t>(bytes, 1);
        bitmap_ = std::make_unique_for_overwrite<std::uint8_t[]>(bitmap_capacity_);
    }
    return bitmap_.get();
}

std::expected<std::span<std::uint8_t>, core::DecodeError> ClearCodecDecoder::decode(
    core::Bytes bitmap, std::uint16_t width, std::uint16_t height) {
    core::ReadCursor src{bitmap};
    TESSEL_TRY(src.ensure("ClearCodecBitmapStream", 2));
    const std::uint8_t flags = src.read_u8();
    (void)src.read_u8();  // seqNumber: never checked
    std::uint16_t glyph_index = 0;
    if (flags & FLAG_GLYPH_INDEX) {
        TESSEL_TRY(src.ensure("ClearCodecBitmapStream", 2));
        glyph_index = src.read_u16();
    }
    std::size_t counts[3] = {0, 0, 0};
    const bool composite = (flags & FLAG_GLYPH_HIT) == 0 && !src.is_empty();
    if (composite) {
        TESSEL_TRY(src.ensure("CompositePayload", COMPOSITE_HEADER));
        for (auto& c : counts) c = src.read_u32();
        const std::size_t sum = counts[0] + counts[1] + counts[2];
        TESSEL_TRY(src.ensure("CompositePayload", sum));
    }
    if (flags & FLAG_CACHE_RESET) {
        vbar_cursor_ = 0;
        short_cursor_ = 0;
    }
    if ((flags & FLAG_GLYPH_INDEX) && glyph_index >= GLYPH_CACHE_SIZE)
        return std::unexpected(core::DecodeError::invalid_field(DECODE_CTX, "glyphIndex",
                                                                "glyph index out of range 0-3999"));
    const std::size_t area = std::size_t{width} * height;
    if (flags & FLAG_GLYPH_HIT) {
        if ((flags & FLAG_GLYPH_INDEX) == 0)
            return std::unexpected(core::DecodeError::invalid_field(
                GLYPH_HIT_CTX, "flags", "GLYPH_HIT without GLYPH_INDEX"));
        // Only glyphs up to MAX_GLYPH_PIXELS are ever stored; a hit for more cannot be one and
        // would otherwise allocate whatever size the server names.
        if (area > MAX_GLYPH_PIXELS)
            return std::unexpected(core::DecodeError::invalid_field(
                GLYPH_HIT_CTX, "dimensions", "glyph hit larger than 1024 pixels"));
        auto& entry = glyphs_[glyph_index];
        std::uint8_t* out = bitmap_of(area * 4);
        if (entry && entry->width == width && entry->height == height) {
            // An empty glyph holds no storage to copy from.
            if (area != 0) std::memcpy(out, entry->bitmap.data(), area * 4);
        } else {
            if (entry) entry.reset();
            std::memset(out, 0, area * 4);
        }
        return std::span<std::uint8_t>{out, area * 4};
    }
    if (width > MAX_DIMENSION || height > MAX_DIMENSION)
        return std::unexpected(core::DecodeError::invalid_field(
            DECODE_CTX, "dimensions", "width or height exceeds 8192-pixel decoder limit"));

    Canvas canvas{bitmap_of(area * 4), width, height};
    auto layers = [&]() -> std::expected<void, core::DecodeError> {
        // The residual runs paint pixels 0 to `at` in raster order; every pixel after them
        // starts transparent black, so only those are cleared.
        std::size_t at = 0;
        auto clear_rest = [&] { std::memset(canvas.pixels + at * 4, 0, (area - at) * 4); };
        if (!composite) {
            clear_rest();
            return {};
        }
        const core::Bytes residual = src.read_slice(counts[0]);
        const core::Bytes band_bytes = src.read_slice(counts[1]);
        const core::Bytes subcodec_bytes = src.read_slice(counts[2]);
        if (!residual.empty()) {
            TESSEL_TRY(parse_residual(residual, runs_));
            for (const auto& run : runs_) {
                if (at == area) break;
                const std::size_t n = std::min<std::size_t>(run.length, area - at);
                fill_pixels(canvas.pixels + at * 4, n, run.color);
                at += n;
            }
        }
        clear_rest();
        if (!band_bytes.empty()) {
            TESSEL_TRY_ASSIGN(const auto all_bands, bands::decode_vbar(band_bytes));
            for (const auto& band : all_bands) {
                for (std::size_t k = 0; k < band.vbars.size(); ++k) {
                    TESSEL_TRY(resolve_vbar(band, band.vbars[k], band.x_start + k, canvas));
                }
            }
        }
        if (!subcodec_bytes.empty()) {
            TESSEL_TRY_ASSIGN(const auto regions, subcodec::decode_subcodecs(subcodec_bytes));
            for (const auto& region : regions) TESSEL_TRY(decode_subcodec_region(region, canvas));
        }
        return {};
    };
    auto painted = layers();
    if (!painted) return std::unexpected(std::move(painted).error());
    // Only a bitmap that decoded completely and is small enough to be a glyph is kept.
    const std::span<std::uint8_t> pixels{canvas.pixels, area * 4};
    if ((flags & FLAG_GLYPH_INDEX) && area <= MAX_GLYPH_PIXELS) {
        // Refilled in place: a replaced glyph's buffer is reused.
        auto& entry = glyphs_[glyph_index];
        if (!entry) entry.emplace();
        entry->bitmap.assign(pixels.begin(), pixels.end());
        entry->width = width;
        entry->height = height;
    }
    return pixels;
}

std::expected<void, core::DecodeError> ClearCodecDecoder::resolve_vbar(const bands::Band& band,
                                                                       const bands::VBar& vbar,
                                                                       std::size_t x,
                                                                       Canvas& canvas) {
    if (x >= canvas.width) return {};
    const std::size_t band_height = band.height();
    const std::vector<Bgr>* column = &column_;

    auto build = [&](const std::vector<Bgr>* pixels, std::size_t y_on,
                     std::size_t count) -> std::expected<void, core::DecodeError> {
        if (y_on + count > band_height)
            return std::unexpected(core::DecodeError::invalid_field(
                VBAR_CTX, "shortVBarYOn", "y_on + pixel_count exceeds band height"));
        // Built in its cache slot, which the drawing below then reads.
        auto& slot = vbars_[vbar_cursor_];
        slot.assign(band_height, band.background);
        if (pixels) std::copy_n(pixels->begin(), count, slot.begin() + y_on);
        column = &slot;
        vbar_cursor_ = (vbar_cursor_ + 1) % VBAR_CACHE_SIZE;
        return {};
    };

    if (const auto* hit = std::get_if<bands::VBarCacheHit>(&vbar)) {
        if (hit->index < VBAR_CACHE_SIZE && !vbars_[hit->index].empty()) {
            column = &vbars_[hit->index];
        } else {
            column_.assign(band_height, band.background);
        }
    } else if (const auto* shit = std::get_if<bands::ShortVBarCacheHit>(&vbar)) {
        const ShortVBar* entry = nullptr;
        if (shit->index < SHORT_VBAR_CACHE_SIZE && short_vbars_[shit->index])
            entry = &*short_vbars_[shit->index];
        TESSEL_TRY(
            build(entry ? &entry->pixels : nullptr, shit->y_on, entry ? entry->pixels.size() : 0));
    } else {
        const auto& miss = std::get<bands::ShortVBarCacheMiss>(vbar);
        // The entry is refilled in place, so a warm cache allocates nothing per column.
        auto& slot = short_vbars_[short_cursor_];
        if (!slot) slot.emplace();
        slot->y_on = miss.y_on;
        slot->pixels.clear();
        for (std::size_t i = 0; i < miss.pixel_count; ++i)
            slot->pixels.push_back(
                {miss.pixels[3 * i], miss.pixels[3 * i + 1], miss.pixels[3 * i + 2]});
        const ShortVBar& stored = *slot;
        short_cursor_ = (short_cursor_ + 1) % SHORT_VBAR_CACHE_SIZE;
        TESSEL_TRY(build(&stored.pixels, miss.y_on, stored.pixels.size()));
    }

    // Rows at or below the bitmap's bottom are not drawn.
    const std::size_t y0 = band.y_start;
    if (y0 >= canvas.height) return {};
    const std::size_t rows = std::min(column->size(), canvas.height - y0);
    const Bgr* from = column->data();
    const std::size_t stride = canvas.width * 4;
    std::uint8_t* to = canvas.pixels + (y0 * canvas.width + x) * 4;
    for (std::size_t i = 0; i < rows; ++i, to += stride) {
        const std::uint8_t px[4] = {from[i].b, from[i].g, from[i].r, 0xFF};
        std::memcpy(to, px, 4);
    }
    return {};
}

std::expected<void, core::DecodeError> ClearCodecDecoder::decode_subcodec_region(
    const subcodec::Region& region, Canvas& canvas) {
    const std::size_t w = region.width;
    const std::size_t h = region.height;
    if (std::size_t{region.x_start} + w > canvas.width ||
        std::size_t{region.y_start} + h > canvas.height)
        return std::unexpected(core::DecodeError::invalid_field(SUBCODEC_CTX, "subcodec",
                                                                "region exceeds surface bounds"));
    switch (region.id) {
        case subcodec::SubcodecId::Uncompressed: {
            if (region.data.size() < w * h * 3)
                return std::unexpected(core::DecodeError::invalid_field(
                    SUBCODEC_CTX, "bitmapData", "raw subcodec data too short"));
            const std::uint8_t* p = region.data.data();
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x, p += 3)
                    canvas.put(region.x_start + x, region.y_start + y, {p[0], p[1], p[2]});
            return {};
        }
        case subcodec::SubcodecId::NsCodec:
            // Not decoded: the region keeps what the earlier layers painted.
            return {};
        case subcodec::SubcodecId::Rlex: {
            TESSEL_TRY_ASSIGN(const auto rlex, rlex::decode_rlex(region.data));
            const std::size_t total = w * h;
            std::size_t at = 0;
            auto paint = [&](const Bgr& c) {
                canvas.put(region.x_start + at % w, region.y_start + at / w, c);
                ++at;
            };
            for (const auto& seg : rlex.segments) {
                if (at >= total) break;
                if (seg.stop_index >= rlex.palette.size() || seg.start_index > seg.stop_index)
                    codec_panic("RLEX segment outside its palette after decode");
                const std::size_t run = std::min<std::size_t>(seg.run_length, total - at);
                for (std::size_t i = 0; i < run; ++i) paint(rlex.palette[seg.start_index]);
                for (std::size_t i = seg.start_index; i <= seg.stop_index && at < total; ++i)
                    paint(rlex.palette[i]);
            }
            return {};
        }
    }
    return {};
}

}  // namespace tessel::graphics::clearcodec
