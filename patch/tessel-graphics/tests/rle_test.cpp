// Interleaved RLE: each order family, the first-line and pending-foreground rules, and the
// error texts of bad input.
#include "tessel/graphics/rle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::graphics::rle {
namespace {

using V = std::vector<std::uint8_t>;

TEST(Rle, RefusesBadDepthsAndEmptySizesFirst) {
    V out;
    auto deep = decompress(V{0xFD}, out, 4, 4, 32);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "invalid bytes per pixel: 32");
    auto empty = decompress(V{0xFD}, out, 0, 4, 16);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "height or width is zero");
    EXPECT_TRUE(out.empty());
}

TEST(Rle, WhiteAndBlackPixelsAtEachDepth) {
    struct Case {
        std::size_t bpp;
        V white;
        RlePixelFormat format;
    };
    const Case cases[] = {{8, {0xFF}, RlePixelFormat::Rgb8},
                          {15, {0xFF, 0x7F}, RlePixelFormat::Rgb15},
                          {16, {0xFF, 0xFF}, RlePixelFormat::Rgb16},
                          {24, {0xFF, 0xFF, 0xFF}, RlePixelFormat::Rgb24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpp);
        V out{0xAA};  // output is appended
        auto r = decompress(V{0xFD}, out, 1, 1, c.bpp);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.format);
        EXPECT_EQ(V(out.begin() + 1, out.end()), c.white);
        V black;
        ASSERT_TRUE(decompress(V{0xFE}, black, 1, 1, c.bpp));
        EXPECT_EQ(black, V(c.white.size(), 0));
    }
}

TEST(Rle, OrdersDecodeAcrossTheFirstLineAndBelow) {
    struct Case {
        const char* name;
        V stream;
        std::size_t width, height;
        V pixels;  // 8 bpp
    };
    const Case cases[] = {
        // Colour run of 3, then a colour image of 1.
        {"colour run and image", {0x63, 0x07, 0x81, 0x09}, 4, 1, {7, 7, 7, 9}},
        // Extended colour run: length byte + 32.
        {"long colour run", {0x60, 0x00, 0x05}, 32, 1, V(32, 5)},
        // First line: background is black.
        {"first-line background", {0x02, 0x62, 0x05}, 2, 2, {0, 0, 5, 5}},
        // Two background runs in a row: the second starts with the foreground pixel.
        {"first-line pending foreground", {0x01, 0x01}, 2, 1, {0, 0xFF}},
        // Below the first line, background copies the line above and the pending
        // foreground pixel is the pixel above XOR the foreground colour.
        {"pending foreground below", {0x64, 0x01, 0x02, 0x02}, 4, 2, {1, 1, 1, 1, 1, 1, 0xFE, 1}},
        // Set-foreground run (lite): fg = 0x0F, first line writes fg.
        {"set foreground run", {0xC2, 0x0F}, 2, 1, {0x0F, 0x0F}},
        // Dithered run of 2 pairs.
        {"dithered run", {0xE2, 0x01, 0x02}, 4, 1, {1, 2, 1, 2}},
        // Foreground/background image with mask 0b101 over 8 pixels on the first line.
        {"fgbg image", {0x41, 0x05}, 8, 1, {0xFF, 0, 0xFF, 0, 0, 0, 0, 0}},
        // MEGA_MEGA colour run of 3.
        {"mega colour run", {0xF3, 0x03, 0x00, 0x06}, 3, 1, {6, 6, 6}},
        // Special fg/bg 1 (mask 0x03) below a line of 2s: 2^0xFF, 2^0xFF, then 2s.
        {"special fgbg",
         {0x68, 0x02, 0xF9},
         8,
         2,
         {2, 2, 2, 2, 2, 2, 2, 2, 0xFD, 0xFD, 2, 2, 2, 2, 2, 2}},
        // A stream that ends early leaves the rest zero.
        {"short stream",
         {0xFD},
         4,
         4,
         [] {
             V v(16, 0);
             v[0] = 0xFF;
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        V out;
        auto r = decompress(c.stream, out, c.width, c.height, 8);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(out, c.pixels);
    }
}

TEST(Rle, BadInputFailsWithItsText) {
    struct Case {
        const char* name;
        V stream;
        std::size_t width, height, bpp;
        std::string text;
    };
    const Case cases[] = {
        {"zero mega length", {0xF0, 0x00, 0x00}, 4, 4, 16, "unexpected zero-length"},
        {"cut mega length",
         {0xF0, 0x01},
         4,
         4,
         16,
         "not enough bytes: expected 2 bytes, but got 1"},
        {"order code 5", {0xA0}, 4, 4, 16, "bad RLE order code"},
        {"code 0xF5", {0xF5}, 4, 4, 16, "bad RLE order code"},
        {"code 0xFB", {0xFB}, 4, 4, 16, "bad RLE order code"},
        {"colour run too long",
         {0x65, 0x01, 0x00},
         2,
         2,
         16,
         "invalid image size advertised: output buffer can only receive at most 8 additional "
         "bytes, but 10 bytes are required"},
        {"cut colour image",
         {0x83, 0x01, 0x02},
         4,
         1,
         16,
         "not enough bytes: expected 6 bytes, but got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        V out;
        auto r = decompress(c.stream, out, c.width, c.height, c.bpp);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace tessel::graphics::rle
