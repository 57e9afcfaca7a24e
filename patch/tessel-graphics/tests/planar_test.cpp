// RDP 6.0 planar streams: raw and RLE planes, scanline deltas, YCoCg with subsampling and the
// header and size errors.
#include "tessel/graphics/planar.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessel::graphics {
namespace {

using V = std::vector<std::uint8_t>;

TEST(Planar, RawRgbNeedsEveryPlaneAndThePaddingByte) {
    // 0x20: no alpha, no RLE, CLL 0. Planes R, G, B of 2 × 2 then a padding byte.
    V stream{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0};
    BitmapStreamDecoder d;
    V out;
    ASSERT_TRUE(d.decode(stream, out, 2, 2));
    EXPECT_EQ(out, (V{1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));

    stream.pop_back();
    V short_out;
    auto r = d.decode(stream, short_out, 2, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "color plane data size provided in PDU is not sufficient to reconstruct the bitmap");

    auto only = d.decode(V{0x20}, short_out, 2, 2);
    ASSERT_FALSE(only);
    EXPECT_EQ(only.error().kind(), PlanarError::Kind::Header);
    EXPECT_EQ(only.error().detail(), "missing padding byte from zero-sized non-RLE bitmap data");
    EXPECT_EQ(only.error().to_string(), "failed to decode RDP6 bitmap stream PDU");
}

TEST(Planar, RawAlphaPlaneIsSkipped) {
    V stream{0x00, 0xAA, 0xAA, 1, 2, 3, 4, 5, 6, 0};  // alpha, R, G, B of 2 × 1
    BitmapStreamDecoder d;
    V out;
    ASSERT_TRUE(d.decode(stream, out, 2, 1));
    EXPECT_EQ(out, (V{1, 3, 5, 2, 4, 6}));
}

TEST(Planar, RlePlanesWithRunsRawBytesAndDeltas) {
    // 2 × 2, RLE, no alpha, CLL 0; control byte 0x20 is two raw bytes and no run.
    // R plane row 0: [10, 20]; row 1 holds deltas [2 (+1), 3 (-2)] -> 11, 18.
    V stream{0x30,  // RLE | NA
             0x20, 10, 20, 0x20, 2, 3, 0x20, 7, 7, 0x20, 0, 0, 0x20, 1, 2, 0x20, 1, 1};
    BitmapStreamDecoder d;
    V out;
    auto r = d.decode(stream, out, 2, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out, (V{10, 7, 1, 20, 7, 2, 11, 7, 0, 18, 7, 1}));
}

TEST(Planar, RleRunsRepeatTheLastValueAndLongRunForms) {
    // 20 × 1 plane lines: c = 0x13 -> raw 1 then run 3; c = 0x01 -> run 16 + 0.
    V line{0x13, 9, 0x01};
    V stream{0x30};
    for (int p = 0; p < 3; ++p) stream.insert(stream.end(), line.begin(), line.end());
    BitmapStreamDecoder d;
    V out;
    auto r = d.decode(stream, out, 20, 1);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(out.size(), 60u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 9) << i;
}

TEST(Planar, BadRleFailsTheWholeDecode) {
    const V cases[] = {
        {0x30, 0x00},        // control byte 0
        {0x30, 0x05},        // run of 5 past a width of 2
        {0x30, 0x20, 1},     // raw bytes missing
        {0x30, 0x20, 1, 2},  // second plane missing
    };
    BitmapStreamDecoder d;
    for (const auto& s : cases) {
        SCOPED_TRACE(s.size());
        V out;
        auto r = d.decode(s, out, 2, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "failed to perform RLE decompression of RDP6 bitmap stream");
    }
}

TEST(Planar, YCoCgWithSubsamplingAndTheAlphaDependentOrder) {
    // 3 × 3, CLL 3 with CS: chroma planes 2 × 2; pixel (2, 2) takes chroma index 3.
    V y(9, 100);
    V co{0, 0, 0, 8};  // << 2 -> 32
    V cg{0, 0, 0, 4};  // << 2 -> 16
    const auto stream = [&](bool alpha) {
        V s{static_cast<std::uint8_t>(0x03 | 0x08 | (alpha ? 0 : 0x20))};
        if (alpha) s.insert(s.end(), 9, 0xFF);
        s.insert(s.end(), y.begin(), y.end());
        s.insert(s.end(), co.begin(), co.end());
        s.insert(s.end(), cg.begin(), cg.end());
        s.push_back(0);
        return s;
    };
    BitmapStreamDecoder d;
    V with_alpha;
    ASSERT_TRUE(d.decode(stream(true), with_alpha, 3, 3));
    // R = 100 + 32 - 16, G = 100 + 16, B = 100 - 32 - 16.
    EXPECT_EQ(V(with_alpha.begin() + 24, with_alpha.end()), (V{116, 116, 52}));
    EXPECT_EQ(V(with_alpha.begin(), with_alpha.begin() + 3), (V{100, 100, 100}));
    V no_alpha;
    ASSERT_TRUE(d.decode(stream(false), no_alpha, 3, 3));
    EXPECT_EQ(V(no_alpha.begin() + 24, no_alpha.end()), (V{52, 116, 116}));
}

TEST(Planar, ChromaShiftWrapsToSignedAndClamps) {
    // 1 × 1, CLL 1 (no shift), Co = 0x80 reads as -128, Cg = 0.
    V s{0x21, 50, 0x80, 0, 0};
    BitmapStreamDecoder d;
    V out;
    ASSERT_TRUE(d.decode(s, out, 1, 1));
    // R = 50 - 128 clamps to 0, B = 50 + 128 = 178; written (B, G, R) without alpha.
    EXPECT_EQ(out, (V{178, 50, 0}));
}

}  // namespace
}  // namespace tessel::graphics
