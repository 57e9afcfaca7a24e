// Pointer shapes: mask sizes, each colour depth, the AND-mask rules for both consumers and
// the framebuffer's premultiplied colours.
#include "tessel/graphics/pointer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::graphics::pointer {
namespace {

using V = std::vector<std::uint8_t>;

V pixel(const DecodedPointer& p, std::size_t x, std::size_t y) {
    const auto* d = p.bitmap_data.data() + (y * p.width + x) * 4;
    return {d[0], d[1], d[2], d[3]};
}

TEST(Pointer, MaskSizesAndDepthsAreChecked) {
    const V xor128(128, 0), xor129(129, 0), and128(128, 0);
    auto ok = decode_pointer_bitmap({xor128, and128, 32, 32, 1, 3, 4}, true);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->hotspot_x, 3);
    EXPECT_EQ(ok->bitmap_data.size(), 32u * 32u * 4u);

    auto bad_xor = decode_pointer_bitmap({xor129, and128, 32, 32, 1, 0, 0}, true);
    ASSERT_FALSE(bad_xor);
    EXPECT_EQ(bad_xor.error().to_string(),
              "invalid pointer xorMask size. Expected: 128, actual: 129");
    auto bad_and = decode_pointer_bitmap({xor128, V(127, 0), 32, 32, 1, 0, 0}, true);
    ASSERT_FALSE(bad_and);
    EXPECT_EQ(bad_and.error().to_string(),
              "invalid pointer andMask size. Expected: 128, actual: 127");
    auto bpp8 = decode_pointer_bitmap({V(32 * 32, 0), {}, 32, 32, 8, 0, 0}, true);
    ASSERT_FALSE(bpp8);
    EXPECT_EQ(bpp8.error().to_string(), "not supported pointer bpp: 8");

    // Width 3 at 24 bpp: XOR rows of 10 bytes, AND rows of 2.
    EXPECT_EQ(xor_row_size(3, 24), 10u);
    EXPECT_EQ(and_row_size(3), 2u);
    EXPECT_TRUE(decode_pointer_bitmap({V(20, 0), V(4, 0), 3, 2, 24, 0, 0}, true));

    auto empty = decode_pointer_bitmap({{}, {}, 0, 5, 32, 7, 7}, true);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, DecodedPointer{});
}

TEST(Pointer, ColourDepthsDecodeBottomUpExceptMonochrome) {
    // 16 bpp, 1 × 2: the bottom stored row is the top output row.
    V x16{0x00, 0xF8, 0x00, 0x04};  // row 0 (bottom): red; row 1 (top): G = 32
    auto p16 = decode_pointer_bitmap({x16, {}, 1, 2, 16, 0, 0}, true);
    ASSERT_TRUE(p16);
    EXPECT_EQ(pixel(*p16, 0, 0), (V{0, 130, 0, 255}));
    EXPECT_EQ(pixel(*p16, 0, 1), (V{255, 0, 0, 255}));

    V x32{1, 2, 3, 4};
    auto p32 = decode_pointer_bitmap({x32, {}, 1, 1, 32, 0, 0}, true);
    ASSERT_TRUE(p32);
    EXPECT_EQ(pixel(*p32, 0, 0), (V{3, 2, 1, 4}));

    // 1 bpp, 1 × 2, rows top-down: 1 then 0.
    V x1{0x80, 0x00, 0x00, 0x00};
    auto p1 = decode_pointer_bitmap({x1, {}, 1, 2, 1, 0, 0}, true);
    ASSERT_TRUE(p1);
    EXPECT_EQ(pixel(*p1, 0, 0), (V{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*p1, 0, 1), (V{0, 0, 0, 255}));
}

TEST(Pointer, AndMaskMakesTransparentAndInvertingPixels) {
    // 1 bpp 2 × 2, all white XOR, AND all ones.
    V xr{0xC0, 0x00, 0xC0, 0x00};
    V ar{0xC0, 0x00, 0xC0, 0x00};
    auto web = decode_pointer_bitmap({xr, ar, 2, 2, 1, 0, 0}, true);
    ASSERT_TRUE(web);
    EXPECT_EQ(pixel(*web, 0, 0), (V{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*web, 1, 0), (V{0, 0, 0, 255}));
    EXPECT_EQ(pixel(*web, 1, 1), (V{255, 255, 255, 255}));
    auto fb = decode_pointer_bitmap({xr, ar, 2, 2, 1, 0, 0}, false);
    ASSERT_TRUE(fb);
    EXPECT_EQ(pixel(*fb, 1, 0), (V{255, 255, 255, 0}));

    // Black under AND = 1 is transparent; with an empty AND mask black stays black.
    V black{0x00, 0x00};
    auto clear = decode_pointer_bitmap({black, V{0x80, 0x00}, 1, 1, 1, 0, 0}, true);
    ASSERT_TRUE(clear);
    EXPECT_EQ(pixel(*clear, 0, 0), (V{0, 0, 0, 0}));
    auto solid = decode_pointer_bitmap({black, {}, 1, 1, 1, 0, 0}, true);
    ASSERT_TRUE(solid);
    EXPECT_EQ(pixel(*solid, 0, 0), (V{0, 0, 0, 255}));
}

TEST(Pointer, FramebufferColoursArePremultipliedByAlpha) {
    struct Case {
        V bgra;
        V rgba;
    };
    const Case cases[] = {
        {{128, 128, 128, 255}, {128, 128, 128, 255}},  // opaque stays as it is
        {{200, 100, 50, 128}, {25, 50, 100, 128}},     // 50·128/255, 100·128/255, 200·128/255
        {{255, 255, 255, 0}, {0, 0, 0, 0}},            // fully transparent
    };
    for (const auto& c : cases) {
        auto p = decode_pointer_bitmap({c.bgra, {}, 1, 1, 32, 0, 0}, false);
        ASSERT_TRUE(p);
        EXPECT_EQ(pixel(*p, 0, 0), c.rgba);
    }
    V grey24{128, 128, 128, 0};  // one 24-bpp pixel plus row padding
    auto p = decode_pointer_bitmap({grey24, {}, 1, 1, 24, 0, 0}, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(pixel(*p, 0, 0), (V{128, 128, 128, 255}));
}

}  // namespace
}  // namespace tessel::graphics::pointer
