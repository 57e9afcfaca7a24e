// The session framebuffer: pixel layouts, the writers' conversions, bottom-up rows, clipping,
// and the software pointer's lift, draw, move and blend.
#include "tessel/session/image.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::session {
namespace {

using V = std::vector<std::uint8_t>;
using R = InclusiveRectangle;

V pixel(const DecodedImage& img, std::size_t x, std::size_t y) {
    const auto* p = img.data().data() + y * img.stride() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(DecodedImage, LayoutCodesAndOffsets) {
    EXPECT_EQ(static_cast<std::uint32_t>(ImagePixelFormat::Rgba), 0x20038888u);
    EXPECT_EQ(static_cast<std::uint32_t>(ImagePixelFormat::Bgrx), 0x20040888u);
    EXPECT_EQ(format_index(ImagePixelFormat::Bgra), 7u);
    DecodedImage img{ImagePixelFormat::Xbgr, 1, 1};
    ASSERT_TRUE(write_bitmap_24bpp(img, V{3, 2, 1}, R{0, 0, 0, 0}, 1));
    EXPECT_EQ(pixel(img, 0, 0), (V{255, 3, 2, 1}));  // X, B, G, R
}

TEST(DecodedImage, WritersConvertEachDepth) {
    Palette pal = default_palette();
    struct Case {
        const char* name;
        V src;
        int bpp;
        V rgba;
    };
    const Case cases[] = {
        {"16 white", {0xFF, 0xFF}, 16, {255, 255, 255, 255}},
        {"16 red", {0x00, 0xF8}, 16, {255, 0, 0, 255}},
        {"16 green 32", {0x00, 0x04}, 16, {0, 130, 0, 255}},
        {"15 blue", {0x1F, 0x80}, 15, {0, 0, 255, 255}},
        {"24", {1, 2, 3}, 24, {3, 2, 1, 255}},
        {"32 ignores X", {1, 2, 3, 9}, 32, {3, 2, 1, 255}},
        {"8 palette 249", {249}, 8, {255, 0, 0, 255}},
        {"8 palette 100", {100}, 8, {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedImage img{ImagePixelFormat::Rgba, 2, 2};
        RectResult r = c.bpp == 8    ? write_bitmap_8bpp(img, c.src, R{1, 1, 1, 1}, 1, pal)
                       : c.bpp == 15 ? write_bitmap_15bpp(img, c.src, R{1, 1, 1, 1}, 1)
                       : c.bpp == 16 ? write_bitmap_16bpp(img, c.src, R{1, 1, 1, 1}, 1)
                       : c.bpp == 24 ? write_bitmap_24bpp(img, c.src, R{1, 1, 1, 1}, 1)
                                     : write_bitmap_32bpp(img, c.src, R{1, 1, 1, 1}, 1);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (R{1, 1, 1, 1}));
        EXPECT_EQ(pixel(img, 1, 1), c.rgba);
        EXPECT_EQ(pixel(img, 0, 0), (V{0, 0, 0, 0}));
    }
    DecodedImage bgrx{ImagePixelFormat::Bgrx, 1, 1};
    ASSERT_TRUE(write_bitmap_32bpp(bgrx, V{1, 2, 3, 9}, R{0, 0, 0, 0}, 1));
    EXPECT_EQ(pixel(bgrx, 0, 0), (V{1, 2, 3, 9}));
}

TEST(DecodedImage, RowsAreBottomUpAndExtraRowsAreUnused) {
    DecodedImage img{ImagePixelFormat::Rgba, 1, 2};
    // Three 24-bit rows for a two-row rectangle: the last two fill it from its top.
    V src{1, 1, 1, 2, 2, 2, 3, 3, 3};
    ASSERT_TRUE(write_bitmap_24bpp(img, src, R{0, 0, 0, 1}, 1));
    EXPECT_EQ(pixel(img, 0, 0)[0], 3);
    EXPECT_EQ(pixel(img, 0, 1)[0], 2);
}

TEST(DecodedImage, RectanglesAreClippedAndEmptyWritesReportNothing) {
    DecodedImage img{ImagePixelFormat::Rgba, 4, 4};
    // Reaching past the right and bottom edges: clipped, the inside written.
    V src(6 * 6 * 3, 0x40);
    auto clipped = write_bitmap_24bpp(img, src, R{2, 2, 7, 7}, 6);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(*clipped, (R{2, 2, 3, 3}));
    EXPECT_EQ(pixel(img, 3, 3), (V{0x40, 0x40, 0x40, 255}));

    struct Case {
        const char* name;
        V src;
        R rect;
        std::size_t width;
    };
    const Case nothing[] = {
        {"outside", V(3, 1), R{4, 0, 4, 0}, 1},
        {"width 0", V(3, 1), R{0, 0, 0, 0}, 0},
        {"no complete row", V(2, 1), R{0, 0, 0, 0}, 1},
    };
    for (const auto& c : nothing) {
        SCOPED_TRACE(c.name);
        auto r = write_bitmap_24bpp(img, c.src, c.rect, c.width);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
}

std::shared_ptr<const DecodedPointer> solid_pointer(std::uint16_t w, std::uint16_t h,
                                                    std::uint16_t hx, std::uint16_t hy, V rgba) {
    DecodedPointer p{w, h, hx, hy, {}};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        p.bitmap_data.insert(p.bitmap_data.end(), rgba.begin(), rgba.end());
    }
    return std::make_shared<const DecodedPointer>(std::move(p));
}

TEST(SoftwarePointer, DrawsClippedAtTheEdges) {
    DecodedImage img{ImagePixelFormat::Rgba, 64, 48};
    ASSERT_TRUE(img.set_pointer_position(63, 0));
    auto r = img.set_pointer(solid_pointer(32, 32, 0, 0, {10, 20, 30, 255}));
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, (R{63, 0, 63, 31}));
    EXPECT_EQ(pixel(img, 63, 0), (V{10, 20, 30, 0}));  // alpha byte of the image kept

    // Wider than the image, overhanging both sides: covers the whole width.
    DecodedImage narrow{ImagePixelFormat::Rgba, 16, 16};
    ASSERT_TRUE(narrow.set_pointer_position(8, 8));
    auto wide = narrow.set_pointer(solid_pointer(40, 2, 20, 0, {1, 1, 1, 255}));
    ASSERT_TRUE(wide);
    EXPECT_EQ(**wide, (R{0, 8, 15, 9}));
}

TEST(SoftwarePointer, MovingLiftsAndRedrawsAndLeavingTheImageOnlyLifts) {
    DecodedImage img{ImagePixelFormat::Rgba, 16, 16};
    ASSERT_TRUE(write_bitmap_24bpp(img, V(16 * 16 * 3, 0x10), R{0, 0, 15, 15}, 16));
    ASSERT_TRUE(img.set_pointer_position(4, 4));
    ASSERT_TRUE(img.set_pointer(solid_pointer(2, 2, 0, 0, {200, 200, 200, 255})));
    auto moved = img.set_pointer_position(5, 4);
    ASSERT_TRUE(moved);
    EXPECT_EQ(**moved, (R{4, 4, 6, 5}));
    EXPECT_EQ(pixel(img, 4, 4), (V{0x10, 0x10, 0x10, 255}));  // restored
    EXPECT_EQ(pixel(img, 6, 5)[0], 200);

    const auto backup = img.pointer_backup_size();
    // Hotspot far outside the shape: the pointer ends left of the image.
    auto off = img.set_pointer_position(0, 4);
    ASSERT_TRUE(off);
    ASSERT_TRUE(img.set_pointer(solid_pointer(2, 2, 10, 0, {200, 200, 200, 255})));
    EXPECT_FALSE(img.pointer_on_screen());
    EXPECT_EQ(img.pointer_backup_size(), backup);
    for (std::size_t x = 0; x < 8; ++x) EXPECT_EQ(pixel(img, x, 4)[0], 0x10) << x;

    // A later write where the pointer last was is not overwritten by stale saved pixels.
    ASSERT_TRUE(write_bitmap_24bpp(img, V(3, 0x77), R{5, 4, 5, 4}, 1));
    ASSERT_TRUE(img.set_pointer_position(0, 5));
    EXPECT_EQ(pixel(img, 5, 4)[0], 0x77);
}

TEST(SoftwarePointer, WritesUnderThePointerKeepItOnTop) {
    DecodedImage img{ImagePixelFormat::Rgba, 8, 8};
    ASSERT_TRUE(img.set_pointer_position(2, 2));
    ASSERT_TRUE(img.set_pointer(solid_pointer(2, 2, 0, 0, {9, 9, 9, 255})));
    auto r = write_bitmap_24bpp(img, V(3, 0x55), R{3, 3, 3, 3}, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, (R{2, 2, 3, 3}));
    EXPECT_EQ(pixel(img, 3, 3)[0], 9);  // the pointer is drawn again over the write
    ASSERT_TRUE(img.set_pointer_position(6, 6));
    EXPECT_EQ(pixel(img, 3, 3)[0], 0x55);  // and the written pixel was kept beneath it
}

TEST(SoftwarePointer, BlendRules) {
    struct Case {
        const char* name;
        V pointer;
        V image;
        V result;
    };
    const Case cases[] = {
        {"opaque replaces", {1, 2, 3, 255}, {50, 60, 70, 255}, {1, 2, 3, 255}},
        {"invert marker over black", {255, 255, 255, 0}, {0, 0, 0, 0}, {255, 255, 255, 255}},
        {"transparent keeps", {10, 10, 10, 0}, {50, 60, 70, 255}, {50, 60, 70, 255}},
        {"half alpha", {64, 64, 64, 128}, {200, 100, 0, 255}, {163, 113, 64, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedImage img{ImagePixelFormat::Rgba, 1, 1};
        std::copy(c.image.begin(), c.image.end(), img.data_mut().begin());
        ASSERT_TRUE(img.set_pointer(solid_pointer(1, 1, 0, 0, c.pointer)));
        EXPECT_EQ(pixel(img, 0, 0), c.result);
    }
}

}  // namespace
}  // namespace tessel::session
