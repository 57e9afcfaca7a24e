// Bitmap and pointer updates applied to the framebuffer: padding removal, the compressed
// paths and their warnings, the pointer table for both renderings and the pointer cache.
#include "tessel/session/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "log_capture.hpp"

namespace tessel::session {
namespace {

namespace fp = pdu::fast_path;
using V = std::vector<std::uint8_t>;
using R = InclusiveRectangle;

fp::BitmapData bitmap(R rect, std::uint16_t w, std::uint16_t h, std::uint16_t bpp, const V& data,
                      bool compressed = false) {
    fp::BitmapData b;
    b.rectangle = rect;
    b.width = w;
    b.height = h;
    b.bits_per_pixel = bpp;
    b.compression_flags = compressed ? fp::BITMAP_COMPRESSION : 0;
    b.bitmap_data = data;
    return b;
}

V pixel(const DecodedImage& img, std::size_t x, std::size_t y) {
    const auto* p = img.data().data() + y * img.stride() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

template <class T>
const T& as(const UpdateKind& k) {
    return std::get<T>(k);
}

TEST(BitmapUpdate, EmptyListAndNothingWrittenGiveNone) {
    GraphicsState state;
    DecodedImage img{ImagePixelFormat::Rgba, 8, 8};
    auto empty = apply_bitmap_update(state, img, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<update_kind::None>((*empty)[0]));

    // Outside the image: no spurious (0, 0, 0, 0) dragging the union to the corner.
    const V px(3, 1);
    auto outside = apply_bitmap_update(state, img, {bitmap(R{8, 0, 8, 0}, 1, 1, 24, px)});
    ASSERT_TRUE(outside);
    EXPECT_TRUE(std::holds_alternative<update_kind::None>((*outside)[0]));
    auto mixed = apply_bitmap_update(
        state, img, {bitmap(R{8, 0, 8, 0}, 1, 1, 24, px), bitmap(R{5, 5, 5, 5}, 1, 1, 24, px)});
    ASSERT_TRUE(mixed);
    EXPECT_EQ(as<update_kind::Region>((*mixed)[0]).rect, (R{5, 5, 5, 5}));
}

TEST(BitmapUpdate, RowPaddingIsRemoved) {
    GraphicsState state;
    DecodedImage img{ImagePixelFormat::Rgba, 3, 2};
    // Width 3 at 24 bpp: rows of 9 bytes padded to 12; padding bytes 0xEE must not show.
    const V data{1, 1, 1, 2, 2, 2, 3, 3, 3, 0xEE, 0xEE, 0xEE,
                 4, 4, 4, 5, 5, 5, 6, 6, 6, 0xEE, 0xEE, 0xEE};
    auto r = apply_bitmap_update(state, img, {bitmap(R{0, 0, 2, 1}, 3, 2, 24, data)});
    ASSERT_TRUE(r);
    EXPECT_EQ(as<update_kind::Region>((*r)[0]).rect, (R{0, 0, 2, 1}));
    EXPECT_EQ(pixel(img, 0, 0)[0], 4);  // bottom-up: the second row is the top one
    EXPECT_EQ(pixel(img, 2, 0)[0], 6);
    EXPECT_EQ(pixel(img, 0, 1)[0], 1);
    EXPECT_EQ(pixel(img, 2, 1)[0], 3);
}

TEST(BitmapUpdate, CompressedPathsAndTheirWarnings) {
    testing::Warnings warnings;
    GraphicsState state;
    DecodedImage img{ImagePixelFormat::Rgba, 4, 4};
    const V rle{0x62, 0x1F, 0x00};  // 16 bpp colour run of 2: pure blue
    const V bad_rle{0xA0};
    auto r = apply_bitmap_update(
        state, img,
        {bitmap(R{0, 0, 1, 0}, 2, 1, 16, rle, true),
         // planar, raw RGB planes of 2 × 1 and the padding byte
         bitmap(R{2, 2, 3, 2}, 2, 1, 32, V{0x20, 10, 11, 20, 21, 30, 31, 0}, true),
         bitmap(R{3, 3, 3, 3}, 1, 1, 16, bad_rle, true),
         bitmap(R{0, 3, 0, 3}, 1, 1, 32, V{0x20}, true),
         bitmap(R{1, 3, 1, 3}, 1, 1, 4, V{1}, false)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pixel(img, 1, 0), (V{0, 0, 255, 255}));
    EXPECT_EQ(pixel(img, 2, 2), (V{10, 20, 30, 255}));
    EXPECT_EQ(pixel(img, 3, 2), (V{11, 21, 31, 255}));
    // Warned elements still count with their own rectangles.
    EXPECT_EQ(as<update_kind::Region>((*r)[0]).rect, (R{0, 0, 3, 3}));
    EXPECT_EQ(warnings.messages(),
              (std::vector<std::string>{
                  "Invalid RLE-compressed bitmap: bad RLE order code",
                  "Invalid RDP6_BITMAP_STREAM: failed to decode RDP6 bitmap stream PDU",
                  "Unsupported uncompressed bitmap depth: 4 bpp"}));
}

fp::ColorPointerAttribute color_pointer(std::uint16_t index, const V& xor_mask, const V& and_mask) {
    fp::ColorPointerAttribute c;
    c.cache_index = index;
    c.width = 1;
    c.height = 1;
    c.xor_mask = xor_mask;
    c.and_mask = and_mask;
    return c;
}

TEST(PointerUpdate, WebViewRenderingReportsEveryChange) {
    GraphicsState state;
    DecodedImage img{ImagePixelFormat::Rgba, 8, 8};
    const V xor_mask{1, 2, 3, 0}, and_mask{0, 0};

    auto miss = apply_pointer_update(state, img, fp::CachedPointerAttribute{5});
    ASSERT_TRUE(miss);
    ASSERT_EQ(miss->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<update_kind::PointerDefault>((*miss)[0]));

    auto shape = apply_pointer_update(state, img, color_pointer(5, xor_mask, and_mask));
    ASSERT_TRUE(shape) << shape.error();
    ASSERT_EQ(shape->size(), 1u);
    const auto& p = as<update_kind::PointerBitmap>((*shape)[0]).pointer;
    EXPECT_EQ(p->bitmap_data, (V{3, 2, 1, 255}));

    auto hit = apply_pointer_update(state, img, fp::CachedPointerAttribute{5});
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<update_kind::PointerHidden>((*hit)[0]));
    EXPECT_EQ(as<update_kind::PointerBitmap>((*hit)[1]).pointer, p);  // shared, not copied

    auto pos = apply_pointer_update(state, img, fp::Point16{3, 4});
    ASSERT_TRUE(pos);
    EXPECT_EQ(as<update_kind::PointerPosition>((*pos)[0]).x, 3);
    EXPECT_TRUE(std::ranges::all_of(img.data(), [](std::uint8_t b) { return b == 0; }));
}

TEST(PointerUpdate, CacheIndexBeyondTheAdvertisedSizeIsAnErrorNotAnInsertion) {
    GraphicsState state;
    DecodedImage img{ImagePixelFormat::Rgba, 8, 8};
    const V xor_mask{1, 2, 3, 0};
    for (std::uint16_t index : {32, 65535}) {
        SCOPED_TRACE(index);
        auto r = apply_pointer_update(state, img, color_pointer(index, xor_mask, {}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ActiveSessionErrorKind::Decode);
        auto cached = apply_pointer_update(state, img, fp::CachedPointerAttribute{index});
        ASSERT_FALSE(cached);
    }
    EXPECT_TRUE(state.pointer_cache.empty());
    EXPECT_TRUE(apply_pointer_update(state, img, color_pointer(31, xor_mask, {})));
}

TEST(PointerUpdate, BadShapesAndDisabledPointers) {
    GraphicsState state;
    DecodedImage img{ImagePixelFormat::Rgba, 8, 8};
    auto bad = apply_pointer_update(state, img, color_pointer(1, V{1, 2}, {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "[failed to decode color pointer attribute] custom error");
    EXPECT_TRUE(state.pointer_cache.empty());

    state.enable_server_pointer = false;
    auto off = apply_pointer_update(state, img, fp::HiddenPointer{});
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->empty());
}

TEST(PointerUpdate, SoftwareRenderingDrawsIntoTheImage) {
    GraphicsState state;
    state.pointer_software_rendering = true;
    DecodedImage img{ImagePixelFormat::Rgba, 8, 8};
    const V opaque{5, 6, 7, 0xFF};  // one 32-bpp pixel, B G R A

    fp::PointerAttribute attr;
    attr.xor_bpp = 32;
    attr.color_pointer = color_pointer(2, opaque, {});
    auto drawn = apply_pointer_update(state, img, attr);
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_EQ(as<update_kind::Region>((*drawn)[0]).rect, (R{0, 0, 0, 0}));
    EXPECT_EQ(pixel(img, 0, 0), (V{7, 6, 5, 0}));

    auto moved = apply_pointer_update(state, img, fp::Point16{2, 2});
    ASSERT_TRUE(moved);
    EXPECT_EQ(as<update_kind::Region>((*moved)[0]).rect, (R{0, 0, 2, 2}));

    // Hidden: lifted; a new shape is drawn but positions are only reported until a cache hit.
    auto hidden = apply_pointer_update(state, img, fp::HiddenPointer{});
    ASSERT_TRUE(hidden);
    ASSERT_EQ(hidden->size(), 2u);
    EXPECT_EQ(pixel(img, 2, 2), (V{0, 0, 0, 0}));
    ASSERT_TRUE(apply_pointer_update(state, img, attr));
    auto reported = apply_pointer_update(state, img, fp::Point16{4, 4});
    ASSERT_TRUE(reported);
    EXPECT_TRUE(std::holds_alternative<update_kind::PointerPosition>((*reported)[0]));
    ASSERT_TRUE(apply_pointer_update(state, img, fp::CachedPointerAttribute{2}));
    auto follows = apply_pointer_update(state, img, fp::Point16{5, 5});
    ASSERT_TRUE(follows);
    EXPECT_TRUE(std::holds_alternative<update_kind::Region>((*follows)[0]));
    EXPECT_EQ(pixel(img, 5, 5), (V{7, 6, 5, 0}));
}

}  // namespace
}  // namespace tessel::session
