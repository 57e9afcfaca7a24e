#include "tessel/graphics/clearcodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::graphics::clearcodec {
namespace {

using Vec = std::vector<std::uint8_t>;

void put16(Vec& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(Vec& v, std::uint32_t x) {
    put16(v, static_cast<std::uint16_t>(x));
    put16(v, static_cast<std::uint16_t>(x >> 16));
}

// A bitmap message: flags, seqNumber, optional glyph index, then the three blocks.
Vec message(std::uint8_t flags, std::optional<std::uint16_t> glyph, const Vec& residual,
            const Vec& bands, const Vec& subcodecs) {
    Vec v = {flags, 0};
    if (glyph) put16(v, *glyph);
    put32(v, static_cast<std::uint32_t>(residual.size()));
    put32(v, static_cast<std::uint32_t>(bands.size()));
    put32(v, static_cast<std::uint32_t>(subcodecs.size()));
    for (const Vec* b : {&residual, &bands, &subcodecs}) v.insert(v.end(), b->begin(), b->end());
    return v;
}

Vec band(std::uint16_t x0, std::uint16_t x1, std::uint16_t y0, std::uint16_t y1, const Vec& bgr,
         const Vec& records) {
    Vec v;
    for (auto x : {x0, x1, y0, y1}) put16(v, x);
    v.insert(v.end(), bgr.begin(), bgr.end());
    v.insert(v.end(), records.begin(), records.end());
    return v;
}

Vec short_miss(std::uint8_t y_on, const std::vector<Vec>& pixels) {
    Vec v;
    put16(v, static_cast<std::uint16_t>(y_on | (pixels.size() << 8)));
    for (const auto& p : pixels) v.insert(v.end(), p.begin(), p.end());
    return v;
}
Vec short_hit(std::uint16_t index, std::uint8_t y_on) {
    Vec v;
    put16(v, static_cast<std::uint16_t>(0x4000 | index));
    v.push_back(y_on);
    return v;
}
Vec vbar_hit(std::uint16_t index) {
    Vec v;
    put16(v, static_cast<std::uint16_t>(0x8000 | index));
    return v;
}

Vec region(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t id,
           const Vec& data) {
    Vec v;
    for (auto f : {x, y, w, h}) put16(v, f);
    put32(v, static_cast<std::uint32_t>(data.size()));
    v.push_back(id);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// One decode, its bitmap copied out of the decoder's buffer (the next decode reuses it).
std::expected<Vec, core::DecodeError> decoded(ClearCodecDecoder& d, core::Bytes bytes,
                                              std::uint16_t w, std::uint16_t h) {
    auto r = d.decode(bytes, w, h);
    if (!r) return std::unexpected(std::move(r).error());
    return Vec(r->begin(), r->end());
}

// Pixel (x, y) of a decoded bitmap as {b, g, r, a}.
Vec pixel(const Vec& bmp, std::size_t width, std::size_t x, std::size_t y) {
    const auto* p = bmp.data() + (y * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::string result_text(ClearCodecDecoder& d, const Vec& bytes, std::uint16_t w, std::uint16_t h) {
    auto r = decoded(d, bytes, w, h);
    return r ? "ok" : r.error().to_string();
}

TEST(ClearCodecDecode, HeaderGlyphAndLimitErrors) {
    struct Case {
        const char* what;
        Vec bytes;
        std::uint16_t w, h;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"one byte",
         {0x00},
         4,
         2,
         "[ClearCodecBitmapStream] not enough bytes provided to decode: received 1 bytes, "
         "expected 2 bytes"},
        {"glyph index missing",
         {0x01, 0x00, 0x05},
         4,
         2,
         "[ClearCodecBitmapStream] not enough bytes provided to decode: received 1 bytes, "
         "expected 2 bytes"},
        {"composite too short",
         {0x00, 0x00, 1, 0, 0},
         4,
         2,
         "[CompositePayload] not enough bytes provided to decode: received 3 bytes, expected 12 "
         "bytes"},
        {"counts past the data",
         {0x00, 0x00, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         4,
         2,
         "[CompositePayload] not enough bytes provided to decode: received 0 bytes, expected 9 "
         "bytes"},
        {"glyph index 4000",
         {0x01, 0x00, 0xA0, 0x0F},
         4,
         2,
         "[tessel_graphics::clearcodec::ClearCodecDecoder::decode] invalid `glyphIndex`: glyph "
         "index out of range 0-3999"},
        {"glyph index 3999", {0x01, 0x00, 0x9F, 0x0F}, 4, 2, "ok"},
        {"glyph hit without index",
         {0x02, 0x00},
         4,
         2,
         "[tessel_graphics::clearcodec::ClearCodecDecoder::decode::{{closure}}] invalid `flags`: "
         "GLYPH_HIT without GLYPH_INDEX"},
        {"glyph hit above 1024 pixels",
         {0x03, 0x00, 5, 0},
         64,
         17,
         "[tessel_graphics::clearcodec::ClearCodecDecoder::decode::{{closure}}] invalid "
         "`dimensions`: glyph hit larger than 1024 pixels"},
        {"width 8192", {0x00, 0x00}, 8192, 1, "ok"},
        {"width 8193",
         {0x00, 0x00},
         8193,
         1,
         "[tessel_graphics::clearcodec::ClearCodecDecoder::decode] invalid `dimensions`: width "
         "or height exceeds 8192-pixel decoder limit"},
        {"residual 0xFF run cut short", message(0, {}, {1, 2, 3, 0xFF, 0x10}, {}, {}), 4, 2,
         "[RgbRunSegment] not enough bytes provided to decode: received 1 bytes, expected 2 "
         "bytes"},
        {"band taller than 52", message(0, {}, {}, band(0, 0, 0, 52, {0, 0, 0}, vbar_hit(1)), {}),
         4, 60,
         "[tessel_pdu::codecs::clearcodec::bands::decode_vbar] invalid `yEnd`: band height "
         "exceeds 52 rows"},
        {"region past the bitmap", message(0, {}, {}, {}, region(2, 0, 3, 1, 0, Vec(9, 1))), 4, 2,
         "[tessel_graphics::clearcodec::ClearCodecDecoder::decode_subcodec_region] invalid "
         "`subcodec`: region exceeds surface bounds"},
        {"raw region too short", message(0, {}, {}, {}, region(0, 0, 2, 1, 0, Vec(5, 1))), 4, 2,
         "[tessel_graphics::clearcodec::ClearCodecDecoder::decode_subcodec_region] invalid "
         "`bitmapData`: raw subcodec data too short"},
        {"unknown subcodec", message(0, {}, {}, {}, region(0, 0, 1, 1, 3, Vec(3, 1))), 4, 2,
         "[tessel_pdu::codecs::clearcodec::subcodec::decode_subcodecs] invalid `subCodecId`: "
         "unknown subcodec ID"},
        {"rlex palette 0", message(0, {}, {}, {}, region(0, 0, 1, 1, 2, {0})), 4, 2,
         "[tessel_pdu::codecs::clearcodec::rlex::decode_rlex] invalid `paletteCount`: palette "
         "count is 0"},
        {"rlex palette 128", message(0, {}, {}, {}, region(0, 0, 1, 1, 2, {128})), 4, 2,
         "[tessel_pdu::codecs::clearcodec::rlex::decode_rlex] invalid `paletteCount`: palette "
         "count exceeds 127"},
        {"rlex palette short", message(0, {}, {}, {}, region(0, 0, 1, 1, 2, {2, 1, 2, 3})), 4, 2,
         "[RlexPalette] not enough bytes provided to decode: received 3 bytes, expected 6 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCodecDecoder d;
        EXPECT_EQ(result_text(d, c.bytes, c.w, c.h), c.result);
    }
}

TEST(ClearCodecDecode, ResidualRunsFillInRasterOrder) {
    ClearCodecDecoder d;
    auto empty = decoded(d, Vec{0x00, 0x01}, 4, 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Vec(32, 0));

    // One run of 3 and a stray byte.
    auto r = decoded(d, message(0, {}, {10, 20, 30, 3, 0x99}, {}, {}), 4, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pixel(*r, 4, 2, 0), (Vec{10, 20, 30, 0xFF}));
    EXPECT_EQ(pixel(*r, 4, 3, 0), (Vec{0, 0, 0, 0}));

    // 0xFF, then 0xFFFF, then a 4-byte length far past the bitmap: stops at its end.
    Vec long_run = {1, 2, 3, 0xFF, 0xFF, 0xFF};
    put32(long_run, 1'000'000);
    auto full = decoded(d, message(0, {}, long_run, {}, {}), 4, 2);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(pixel(*full, 4, 3, 1), (Vec{1, 2, 3, 0xFF}));

    // The decoder reuses its bitmap: what the last message painted never shows through.
    auto again = decoded(d, message(0, {}, {10, 20, 30, 3}, {}, {}), 4, 2);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(Vec(again->begin() + 12, again->end()), Vec(20, 0));
    ASSERT_TRUE(decoded(d, message(0, {}, long_run, {}, {}), 4, 2));
    auto bands_only =
        decoded(d, message(0, {}, {}, band(0, 0, 0, 0, {4, 4, 4}, vbar_hit(9)), {}), 4, 2);
    ASSERT_TRUE(bands_only) << bands_only.error();
    EXPECT_EQ(pixel(*bands_only, 4, 0, 0), (Vec{4, 4, 4, 0xFF}));
    EXPECT_EQ(Vec(bands_only->begin() + 4, bands_only->end()), Vec(28, 0));
    ASSERT_TRUE(decoded(d, message(0, {}, long_run, {}, {}), 4, 2));
    EXPECT_EQ(*decoded(d, Vec{0x00, 0x01}, 4, 2), Vec(32, 0));

    // An empty bitmap, first thing on a fresh decoder, decodes to nothing.
    ClearCodecDecoder fresh;
    auto none = decoded(fresh, message(0, {}, {1, 2, 3, 4}, {}, {}), 0, 5);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(ClearCodecDecode, BandsFillAndReuseTheVBarCaches) {
    ClearCodecDecoder d;
    const Vec bg = {9, 9, 9};
    // Column 0: a short miss of 1 pixel at row 1; column 1: a V-bar hit on what column 0 stored;
    // column 5 lies beyond the width and changes nothing.
    const Vec records = [&] {
        Vec v = short_miss(1, {{1, 2, 3}});
        const Vec h = vbar_hit(0);
        v.insert(v.end(), h.begin(), h.end());
        for (int i = 0; i < 3; ++i) {
            const Vec far = short_miss(0, {{7, 7, 7}});
            v.insert(v.end(), far.begin(), far.end());
        }
        return v;
    }();
    auto r = decoded(d, message(0, {}, {}, band(0, 4, 0, 2, bg, records), {}), 2, 3);
    ASSERT_TRUE(r) << r.error();
    for (std::size_t x : {0u, 1u}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(pixel(*r, 2, x, 0), (Vec{9, 9, 9, 0xFF}));
        EXPECT_EQ(pixel(*r, 2, x, 1), (Vec{1, 2, 3, 0xFF}));
        EXPECT_EQ(pixel(*r, 2, x, 2), (Vec{9, 9, 9, 0xFF}));
    }
    EXPECT_EQ(d.vbar_cursor(), 1u);
    EXPECT_EQ(d.short_vbar_cursor(), 1u);

    // Short hits on an empty entry: y_on 2 in a band of height 2 is all background, y_on 3
    // is an error.
    auto ok = decoded(d, message(0, {}, {}, band(0, 0, 0, 1, bg, short_hit(500, 2)), {}), 1, 2);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(pixel(*ok, 1, 0, 1), (Vec{9, 9, 9, 0xFF}));
    EXPECT_EQ(result_text(d, message(0, {}, {}, band(0, 0, 0, 1, bg, short_hit(500, 3)), {}), 1, 2),
              "[tessel_graphics::clearcodec::ClearCodecDecoder::resolve_vbar] invalid "
              "`shortVBarYOn`: y_on + pixel_count exceeds band height");

    // A cache reset sends the next stored V-bar to entry 0 again.
    auto reset = decoded(
        d, message(FLAG_CACHE_RESET, {}, {}, band(0, 0, 0, 0, bg, short_miss(0, {})), {}), 1, 1);
    ASSERT_TRUE(reset);
    EXPECT_EQ(d.vbar_cursor(), 1u);
    EXPECT_EQ(d.short_vbar_cursor(), 1u);
}

TEST(ClearCodecDecode, VBarCursorWrapsAfterTheLastEntry) {
    ClearCodecDecoder d;
    // Four bands of 8,192 stored columns fill the cache; one more column lands in entry 0.
    Vec records;
    for (std::size_t i = 0; i < MAX_DIMENSION; ++i) {
        const Vec m = short_miss(0, {{1, 1, 1}});
        records.insert(records.end(), m.begin(), m.end());
    }
    Vec bands;
    for (int i = 0; i < 4; ++i) {
        const Vec b = band(0, MAX_DIMENSION - 1, 0, 0, {0, 0, 0}, records);
        bands.insert(bands.end(), b.begin(), b.end());
    }
    const Vec last = band(0, 0, 0, 0, {0, 0, 0}, short_miss(0, {{4, 5, 6}}));
    bands.insert(bands.end(), last.begin(), last.end());
    ASSERT_TRUE(decoded(d, message(0, {}, {}, bands, {}), MAX_DIMENSION, 1));
    EXPECT_EQ(d.vbar_cursor(), 1u);
    auto hit = decoded(d, message(0, {}, {}, band(0, 0, 0, 0, {0, 0, 0}, vbar_hit(0)), {}), 1, 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, (Vec{4, 5, 6, 0xFF}));

    // A column beyond the width changes no cache and no cursor.
    ClearCodecDecoder fresh;
    ASSERT_TRUE(decoded(
        fresh, message(0, {}, {}, band(3, 3, 0, 0, {0, 0, 0}, short_miss(0, {})), {}), 2, 1));
    EXPECT_EQ(fresh.vbar_cursor(), 0u);
    EXPECT_EQ(fresh.short_vbar_cursor(), 0u);
}

TEST(ClearCodecDecode, SubcodecRegionsPaintOverTheLayers) {
    ClearCodecDecoder d;
    const Vec residual = {5, 5, 5, 8};  // the whole 4 x 2 bitmap
    // RLEX: palette of 5, one segment run 0, stop 4, depth 2 (start 2): three pixels.
    const Vec rlex = {
        5, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, static_cast<std::uint8_t>(4 | (2 << 3)), 0};
    Vec subcodecs = region(0, 0, 4, 1, 2, rlex);
    const Vec ns = region(0, 1, 2, 1, 1, {0xAA, 0xBB});
    const Vec raw = region(3, 1, 1, 1, 0, {7, 8, 9});
    subcodecs.insert(subcodecs.end(), ns.begin(), ns.end());
    subcodecs.insert(subcodecs.end(), raw.begin(), raw.end());
    auto r = decoded(d, message(0, {}, residual, {}, subcodecs), 4, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pixel(*r, 4, 0, 0), (Vec{2, 2, 2, 0xFF}));
    EXPECT_EQ(pixel(*r, 4, 2, 0), (Vec{4, 4, 4, 0xFF}));
    EXPECT_EQ(pixel(*r, 4, 3, 0), (Vec{5, 5, 5, 0xFF}));  // painted by the residual only
    EXPECT_EQ(pixel(*r, 4, 0, 1), (Vec{5, 5, 5, 0xFF}));  // NSCodec leaves it
    EXPECT_EQ(pixel(*r, 4, 3, 1), (Vec{7, 8, 9, 0xFF}));
}

TEST(ClearCodecDecode, GlyphCacheKeepsOnlyCompleteSmallBitmaps) {
    ClearCodecDecoder d;
    const Vec residual = {1, 2, 3, 16};
    auto stored = decoded(d, message(FLAG_GLYPH_INDEX, 5, residual, {}, {}), 4, 4);
    ASSERT_TRUE(stored);
    auto hit = decoded(d, Vec{FLAG_GLYPH_INDEX | FLAG_GLYPH_HIT, 0, 5, 0}, 4, 4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, *stored);

    // Another size empties the entry: later hits at the old size miss too.
    auto other = decoded(d, Vec{FLAG_GLYPH_INDEX | FLAG_GLYPH_HIT, 0, 5, 0}, 2, 2);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, Vec(16, 0));
    EXPECT_EQ(*decoded(d, Vec{FLAG_GLYPH_INDEX | FLAG_GLYPH_HIT, 0, 5, 0}, 4, 4), Vec(64, 0));

    // A failed decode stores nothing; neither does a bitmap above 1,024 pixels.
    const Vec bad = message(FLAG_GLYPH_INDEX, 6, residual, {}, region(3, 3, 2, 2, 0, {}));
    ASSERT_FALSE(decoded(d, bad, 4, 4));
    EXPECT_EQ(*decoded(d, Vec{FLAG_GLYPH_INDEX | FLAG_GLYPH_HIT, 0, 6, 0}, 4, 4), Vec(64, 0));
    ASSERT_TRUE(decoded(d, message(FLAG_GLYPH_INDEX, 7, residual, {}, {}), 64, 17));
    EXPECT_FALSE(decoded(d, Vec{FLAG_GLYPH_INDEX | FLAG_GLYPH_HIT, 0, 7, 0}, 64, 17));
}

}  // namespace
}  // namespace tessel::graphics::clearcodec
