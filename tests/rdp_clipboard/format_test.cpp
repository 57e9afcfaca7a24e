// Clipboard image formats: DIB reading at every header edge, the writers' exact bytes, and PNG
// decoding including files refused on their header alone.
#include "rdp/clipboard/format.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <algorithm>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvarin::rdp::clipboard::format {
namespace {

using Vec = std::vector<std::uint8_t>;

void put32(Vec& v, std::size_t off, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (8 * i));
}

// A BITMAPINFOHEADER-style header of `header_size` bytes followed by `pixels`.
Vec dib(std::uint32_t header_size, std::int32_t width, std::int32_t height, std::uint16_t bits,
        std::uint32_t compression, const Vec& pixels, std::size_t gap = 0) {
    // The fields are written in full and then cut to the header's size, so a header shorter
    // than they are keeps only its own bytes.
    Vec v(std::max<std::size_t>(header_size + gap, 20));
    put32(v, 0, header_size);
    put32(v, 4, static_cast<std::uint32_t>(width));
    put32(v, 8, static_cast<std::uint32_t>(height));
    v[12] = 1;
    v[14] = static_cast<std::uint8_t>(bits);
    put32(v, 16, compression);
    v.resize(header_size + gap);
    v.insert(v.end(), pixels.begin(), pixels.end());
    return v;
}

std::string error_of(const std::expected<ClipboardImage, ImageError>& r) {
    return r ? std::string("(ok)") : r.error().message();
}

TEST(DibToRgba, RefusalsInOrder) {
    struct Case {
        const char* what;
        Vec data;
        std::string message;
        ImageError::Kind kind = ImageError::Kind::Malformed;
    };
    const Vec four(4);
    const std::vector<Case> cases = {
        {"39 bytes", Vec(39), "DIB data too short"},
        {"header size 12", dib(12, 1, 1, 32, 0, Vec(28)), "Invalid DIB header size: 12"},
        {"header beyond the data",
         [] {
             Vec v = dib(40, 1, 1, 32, 0, {});
             put32(v, 0, 41);
             return v;
         }(),
         "Invalid DIB header size: 41"},
        {"width 0", dib(40, 0, 1, 32, 0, four), "Invalid DIB width: 0 (must be > 0)"},
        {"width -3", dib(40, -3, 1, 32, 0, four), "Invalid DIB width: -3 (must be > 0)"},
        {"RLE8", dib(40, 1, 1, 32, 1, four), "Unsupported DIB compression: BI_RLE8 (1)",
         ImageError::Kind::Unsupported},
        {"RLE4", dib(40, 1, 1, 32, 2, four), "Unsupported DIB compression: BI_RLE4 (2)",
         ImageError::Kind::Unsupported},
        {"JPEG", dib(40, 1, 1, 32, 4, four), "Unsupported DIB compression mode: 4",
         ImageError::Kind::Unsupported},
        {"16 bits", dib(40, 1, 1, 16, 0, four), "Unsupported bit depth: 16",
         ImageError::Kind::Unsupported},
        {"one row short", dib(40, 1, 2, 32, 0, four),
         "DIB data incomplete: expected 48 bytes, got 44"},
        // INT32_MIN rows: 2^31 in 64 bits, refused on the size without any allocation.
        {"height INT32_MIN", dib(40, 1, INT32_MIN, 32, 0, {}),
         "DIB data incomplete: expected 8589934632 bytes, got 40"},
        {"widest and tallest", dib(40, INT32_MAX, INT32_MIN, 32, 0, {}),
         "DIB data incomplete: expected 18446744065119617064 bytes, got 40"},
        {"bitfields masks missing", dib(40, 1, 1, 32, 3, four),
         "DIB data incomplete: expected 56 bytes, got 44"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = dib_to_rgba(c.data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(error_of(r), c.message);
    }
}

TEST(DibToRgba, RowsOrderStrideAndAlpha) {
    // Bottom-up 2×2 at 24 bits: 6 bytes of pixels and 2 of padding per row.
    const Vec bottom_up = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    auto a = dib_to_rgba(dib(40, 2, 2, 24, 0, bottom_up));
    ASSERT_TRUE(a) << error_of(a);
    EXPECT_EQ(a->width, 2U);
    EXPECT_EQ(a->height, 2U);
    EXPECT_EQ(a->bytes, (Vec{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));

    // Top-down 32 bits: the fourth byte is the alpha, 0 included.
    auto b = dib_to_rgba(dib(40, 1, -2, 32, 0, {1, 2, 3, 0, 4, 5, 6, 0x80}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, (Vec{3, 2, 1, 0, 6, 5, 4, 0x80}));

    // BI_BITFIELDS after a 40-byte header: the pixels start at 52; after a 124-byte header at
    // 124 (the masks are inside the version-5 header).
    auto c = dib_to_rgba(dib(40, 1, 1, 32, 3, {1, 2, 3, 4}, 12));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytes, (Vec{3, 2, 1, 4}));
    auto d = dib_to_rgba(dib(124, 1, 1, 32, 3, {1, 2, 3, 4}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes, (Vec{3, 2, 1, 4}));

    // Height 0: an image without rows.
    auto e = dib_to_rgba(dib(40, 5, 0, 24, 0, {}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->height, 0U);
    EXPECT_TRUE(e->bytes.empty());
}

TEST(RgbaToDib, HeaderAndPixels) {
    auto one = rgba_to_dib({1, 1, {1, 2, 3, 4}});
    ASSERT_TRUE(one);
    Vec want(40);
    put32(want, 0, 40);
    put32(want, 4, 1);
    put32(want, 8, 0xFFFFFFFF);
    want[12] = 1;
    want[14] = 32;
    put32(want, 20, 4);
    want.insert(want.end(), {3, 2, 1, 4});
    EXPECT_EQ(*one, want);

    // Read back by the reader: the same image.
    const ClipboardImage img{3, 2, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}};
    auto bytes = rgba_to_dib(img);
    ASSERT_TRUE(bytes);
    auto back = dib_to_rgba(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, img);

    // Width 0: the header alone. Too wide or too large: refused.
    auto empty = rgba_to_dib({0, 5, {}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 40U);
    auto wide = rgba_to_dib({std::size_t{1} << 62, 1, {}});
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "image width overflow in DIB: the value is None");
    auto large = rgba_to_dib({65536, 16385, {}});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message(), "image too large for DIB: the value is None");
}

// A PNG assembled chunk by chunk with zlib, as any other encoder would write it.
class PngBuilder {
  public:
    PngBuilder() : out_{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'} {}
    PngBuilder& ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour,
                     std::uint8_t interlace = 0) {
        Vec d;
        be(d, w);
        be(d, h);
        d.insert(d.end(), {depth, colour, 0, 0, interlace});
        return chunk("IHDR", d);
    }
    PngBuilder& chunk(const char* type, const Vec& data) {
        be(out_, static_cast<std::uint32_t>(data.size()));
        Vec body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out_.insert(out_.end(), body.begin(), body.end());
        be(out_, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
        return *this;
    }
    // Filter byte 0 before every row of `raw`.
    PngBuilder& idat(const Vec& raw_rows, std::size_t row_bytes) {
        Vec filtered;
        for (std::size_t i = 0; i < raw_rows.size(); i += row_bytes) {
            filtered.push_back(0);
            filtered.insert(filtered.end(), raw_rows.begin() + static_cast<long>(i),
                            raw_rows.begin() + static_cast<long>(i + row_bytes));
        }
        uLongf n = compressBound(static_cast<uLong>(filtered.size()));
        Vec z(n);
        EXPECT_EQ(compress(z.data(), &n, filtered.data(), static_cast<uLong>(filtered.size())),
                  Z_OK);
        z.resize(n);
        return chunk("IDAT", z);
    }
    Vec end() {
        chunk("IEND", {});
        return out_;
    }

  private:
    static void be(Vec& v, std::uint32_t x) {
        for (int i = 3; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    Vec out_;
};

TEST(PngToRgba, ConvertsEveryColourTypeToRgba) {
    struct Case {
        const char* what;
        Vec png;
        Vec rgba;
    };
    const std::vector<Case> cases = {
        {"gray 8",
         PngBuilder().ihdr(2, 1, 8, 0).idat({0x10, 0xF0}, 2).end(),
         {0x10, 0x10, 0x10, 255, 0xF0, 0xF0, 0xF0, 255}},
        {"gray 16",
         PngBuilder().ihdr(1, 1, 16, 0).idat({0xAB, 0xCD}, 2).end(),
         {0xAB, 0xAB, 0xAB, 255}},
        {"rgb 8",
         PngBuilder().ihdr(1, 2, 8, 2).idat({1, 2, 3, 4, 5, 6}, 3).end(),
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"palette with transparency",
         PngBuilder()
             .ihdr(2, 1, 8, 3)
             .chunk("PLTE", {9, 8, 7, 1, 2, 3})
             .chunk("tRNS", {0x40})
             .idat({0, 1}, 2)
             .end(),
         {9, 8, 7, 0x40, 1, 2, 3, 255}},
        {"gray alpha",
         PngBuilder().ihdr(1, 1, 8, 4).idat({0x22, 0x33}, 2).end(),
         {0x22, 0x22, 0x22, 0x33}},
        {"rgba 16",
         PngBuilder().ihdr(1, 1, 16, 6).idat({1, 0, 2, 0, 3, 0, 4, 0}, 8).end(),
         {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = png_to_rgba(c.png);
        ASSERT_TRUE(r) << error_of(r);
        EXPECT_EQ(r->bytes, c.rgba);
    }
}

TEST(PngToRgba, RefusesBombsOnTheirHeaderAndBadFilesCleanly) {
    struct Case {
        const char* what;
        Vec png;
        std::string message;
    };
    // Headers of images too large, with no pixel data at all behind them: refused on the
    // dimensions, so nothing sized by them was ever allocated.
    const std::vector<Case> cases = {
        {"16385 x 1", PngBuilder().ihdr(16385, 1, 8, 6).end(),
         "Image dimensions too large: 16385x1 (max 16384x16384)"},
        {"1 x 16385", PngBuilder().ihdr(1, 16385, 8, 6).end(),
         "Image dimensions too large: 1x16385 (max 16384x16384)"},
        {"largest header", PngBuilder().ihdr(0x7FFFFFFF, 0x7FFFFFFF, 16, 6).end(),
         "Image dimensions too large: 2147483647x2147483647 (max 16384x16384)"},
        {"not a PNG", Vec{1, 2, 3}, "decode image: "},
        {"no image data", PngBuilder().ihdr(4, 4, 8, 6).end(), "decode image: "},
        {"truncated",
         [] {
             Vec v = PngBuilder().ihdr(2, 2, 8, 2).idat(Vec(12, 7), 6).end();
             v.resize(v.size() - 20);
             return v;
         }(),
         "decode image: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = png_to_rgba(c.png);
        ASSERT_FALSE(r);
        EXPECT_TRUE(error_of(r).starts_with(c.message)) << error_of(r);
    }

    // Over 64 MiB: refused before decoding (the bytes need not be a PNG).
    const Vec huge(MAX_PNG_DATA_SIZE + 1);
    auto r = png_to_rgba(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), "Image data too large: 67108865 bytes (max 67108864)");
}

TEST(RgbaToPng, RoundTripAndRefusals) {
    const ClipboardImage img{3, 2, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0}};
    auto png = rgba_to_png(img);
    ASSERT_TRUE(png) << png.error().message();
    ASSERT_GE(png->size(), 8U + 25U);
    // IHDR: 3 × 2, depth 8, colour type 6, no interlace.
    EXPECT_EQ(Vec(png->begin() + 16, png->begin() + 29),
              (Vec{0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0}));
    auto back = png_to_rgba(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, img);

    // Bytes beyond width × height × 4 are ignored.
    ClipboardImage longer = img;
    longer.bytes.push_back(99);
    auto png2 = rgba_to_png(longer);
    ASSERT_TRUE(png2);
    EXPECT_EQ(*png2, *png);

    auto short_buffer = rgba_to_png({2, 2, Vec(15)});
    ASSERT_FALSE(short_buffer);
    EXPECT_EQ(short_buffer.error().message(), "create image buffer: the value is None");
    auto overflow = rgba_to_png({SIZE_MAX, 2, {}});
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), "create image buffer: the value is None");
    // Zero width passes the buffer check; the encoder refuses it.
    auto zero = rgba_to_png({0, 3, {}});
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().message().starts_with("encode PNG: ")) << zero.error().message();
}

}  // namespace
}  // namespace tolvarin::rdp::clipboard::format
