// Fast-path frames through the active stage: fragments, invalid updates, surface commands and
// frame acknowledgements, palettes, and bulk-compressed payloads.
#include "tessel/session/active_stage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "frames.hpp"
#include "log_capture.hpp"

namespace tessel::session {
namespace {

using namespace testing;
namespace so = stage_output;
namespace fp = pdu::fast_path;

class FastPath : public ::testing::Test {
  protected:
    std::expected<std::vector<StageOutput>, SessionError> feed(const Buf& frame) {
        return stage.process(image, FrameAction::FastPath, frame);
    }
    ActiveStage stage{stage_result()};
    DecodedImage image{ImagePixelFormat::Rgba, 200, 200};
};

std::vector<std::size_t> kinds(const std::vector<StageOutput>& out) {
    std::vector<std::size_t> k;
    for (const auto& o : out) k.push_back(o.index());
    return k;
}

const Buf kPixel{1, 2, 3, 0};  // one 24-bit pixel and its row padding

TEST_F(FastPath, FragmentsJoinIntoTheSameUpdateAsASingleOne) {
    const Buf update = bitmap_update({{5, 6, 5, 6, 1, 1, 24, kPixel}});
    auto single = feed(fast_path_frame({{0x1, update}}));
    ASSERT_TRUE(single) << single.error();

    ActiveStage other{stage_result()};
    DecodedImage img2{ImagePixelFormat::Rgba, 200, 200};
    const Buf a(update.begin(), update.begin() + 5), b(update.begin() + 5, update.begin() + 11),
        c(update.begin() + 11, update.end());
    auto joined = other.process(img2, FrameAction::FastPath,
                                fast_path_frame({{0x1, a, 2}, {0x1, b, 3}, {0x1, c, 1}}));
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_EQ(joined->size(), single->size());
    EXPECT_EQ(std::get<so::GraphicsUpdate>(joined->at(0)).rect,
              std::get<so::GraphicsUpdate>(single->at(0)).rect);
    EXPECT_TRUE(std::equal(image.data().begin(), image.data().end(), img2.data().begin()));

    // Fragments may span frames.
    ActiveStage third{stage_result()};
    DecodedImage img3{ImagePixelFormat::Rgba, 200, 200};
    auto first = third.process(img3, FrameAction::FastPath, fast_path_frame({{0x1, a, 2}}));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    ASSERT_TRUE(third.process(img3, FrameAction::FastPath, fast_path_frame({{0x1, b, 3}})));
    auto last = third.process(img3, FrameAction::FastPath, fast_path_frame({{0x1, c, 1}}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 1u);
}

TEST_F(FastPath, StrayFragmentsAndInvalidUpdatesCostOnlyThemselves) {
    Warnings warnings;
    const Buf update = bitmap_update({{5, 6, 5, 6, 1, 1, 24, kPixel}});
    auto r =
        feed(fast_path_frame({{0x1, Buf{1, 2, 3}, 1}, {0x0, Buf{0, 0}}, {0x3, {}}, {0x1, update}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kinds(*r), (std::vector<std::size_t>{1}));  // only the bitmap's GraphicsUpdate
    EXPECT_EQ(warnings.messages(),
              (std::vector<std::string>{
                  "Got unexpected Next fragmentation PDU without prior First fragmentation PDU",
                  "Received invalid Fast-Path update", "Received invalid Fast-Path update"}));

    auto code7 = feed(fast_path_frame({{0x7, {}}}));
    ASSERT_FALSE(code7);
    EXPECT_EQ(code7.error().kind(), ActiveSessionErrorKind::Decode);
}

TEST_F(FastPath, SurfaceBitsAreUnitedIntoOneRegion) {
    const Buf pixels(64 * 64 * 4, 0x11);
    Buf cmds = surface_bits(0, 0, 64, 64, 32, 0, pixels);
    const Buf second = surface_bits(100, 100, 164, 164, 32, 0, pixels);
    cmds.insert(cmds.end(), second.begin(), second.end());
    auto r = feed(fast_path_frame({{0x4, cmds}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(std::get<so::GraphicsUpdate>((*r)[0]).rect, (InclusiveRectangle{0, 0, 163, 163}));

    auto bad = feed(fast_path_frame({{0x4, surface_bits(0, 0, 1, 1, 32, 9, Buf(4, 0))}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "[Fast-Path] reason: unexpected codec ID: 9");
}

TEST_F(FastPath, FrameEndIsAcknowledgedFirstAndMarkersReportNoRegion) {
    const Buf update = bitmap_update({{5, 6, 5, 6, 1, 1, 24, kPixel}});
    auto r = feed(fast_path_frame({{0x1, update}, {0x4, frame_marker(1, 5)}}));
    ASSERT_TRUE(r) << r.error();
    // ResponseFrame first, then the bitmap's region; the marker-only update adds none.
    EXPECT_EQ(kinds(*r), (std::vector<std::size_t>{0, 1}));
    const auto& ack = std::get<so::ResponseFrame>((*r)[0]).bytes;
    const Buf tail{0x38, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};  // pduType2, ..., frame id 5
    ASSERT_GE(ack.size(), tail.size());
    EXPECT_EQ(ack[ack.size() - 8], 0x38);
    EXPECT_EQ(ack.back(), 0x00);
    EXPECT_EQ(ack[ack.size() - 4], 0x05);

    auto begin_only = feed(fast_path_frame({{0x4, frame_marker(0, 6)}}));
    ASSERT_TRUE(begin_only);
    EXPECT_TRUE(begin_only->empty());
}

TEST_F(FastPath, PaletteUpdatesAndTheirWarnings) {
    EXPECT_EQ(stage.fast_path().graphics().palette[249], (PaletteEntry{255, 0, 0}));
    EXPECT_EQ(stage.fast_path().graphics().palette[100], (PaletteEntry{0, 0, 0}));
    Buf big{0, 0};
    put32(big, 300);
    for (int i = 0; i < 900; ++i) big.push_back(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(feed(fast_path_frame({{0x2, big}})));
    EXPECT_EQ(stage.fast_path().graphics().palette[255], (PaletteEntry{0xFD, 0xFE, 0xFF}));

    Warnings warnings;
    Buf cut{0, 0};
    put32(cut, 2);
    cut.insert(cut.end(), {9, 9, 9, 9, 9});
    ASSERT_TRUE(feed(fast_path_frame({{0x2, cut}, {0x2, Buf{0, 0, 1}}})));
    EXPECT_EQ(stage.fast_path().graphics().palette[0], (PaletteEntry{0, 1, 2}));
    EXPECT_EQ(
        warnings.messages(),
        (std::vector<std::string>{"Palette data truncated: expected 6 bytes for 2 colors, got 5",
                                  "Palette update too short: 3 bytes"}));
}

// MPPC with literals only: 0 + 7 bits below 0x80, 10 + 7 bits above.
Buf mppc_literals(const Buf& data) {
    Buf out;
    std::size_t n = 0;
    const auto bit = [&](bool b) {
        if (n % 8 == 0) out.push_back(0);
        if (b) out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
        ++n;
    };
    for (std::uint8_t v : data) {
        if (v >= 0x80) bit(true);
        bit(false);
        for (int i = 6; i >= 0; --i) bit((v >> i) & 1);
    }
    return out;
}

TEST_F(FastPath, CompressedPayloadsDecompressOrPassWithoutADecompressor) {
    const Buf update = bitmap_update({{7, 7, 7, 7, 1, 1, 24, Buf{0x80, 0x81, 0xFF, 0}}});
    ActiveStage compressed{stage_result(nullptr, pdu::rdp::CompressionType::K64)};
    DecodedImage img{ImagePixelFormat::Rgba, 200, 200};
    auto r =
        compressed.process(img, FrameAction::FastPath,
                           fast_path_frame({{0x1, mppc_literals(update), 0, std::uint8_t{0x21}}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const auto* px = img.data().data() + (7 * 200 + 7) * 4;
    EXPECT_EQ((Buf{px[0], px[1], px[2]}), (Buf{0xFF, 0x81, 0x80}));
    EXPECT_EQ(compressed.fast_path().decompressor()->total_decompressed(), update.size());

    auto bad = compressed.process(img, FrameAction::FastPath,
                                  fast_path_frame({{0x1, Buf{0x00}, 0, std::uint8_t{0x22}}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "[FastPath] reason: bulk decompression failed: invalid compressed data: NCRUSH: "
              "compressed input too short (< 4 bytes)");

    Warnings warnings;
    auto plain = feed(fast_path_frame({{0x1, update, 0, std::uint8_t{0x21}}}));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(warnings.messages(),
              std::vector<std::string>{
                  "Received compressed FastPath data but no decompressor is configured"});
}

TEST_F(FastPath, PointerCacheIndexBeyondTheCacheCostsOnlyThatUpdate) {
    Warnings warnings;
    Buf cached;
    put16(cached, 40);
    auto r = feed(fast_path_frame({{0xA, cached}, {0x5, {}}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kinds(*r), (std::vector<std::size_t>{3}));  // the hidden pointer only
    EXPECT_EQ(warnings.messages(), std::vector<std::string>{"Received invalid Fast-Path update"});
}

// A large pointer of 128 x 128 at 32 bits: more data than a fast-path frame's 15-bit length can
// carry, so it can only come as fragments and reach the stage as one complete update.
TEST_F(FastPath, ACompleteUpdateTooLongForOneFrameIsApplied) {
    Buf update;
    put16(update, 32);                   // xor bpp
    put16(update, 0);                    // cache index
    put16(update, 1), put16(update, 2);  // hot spot
    put16(update, 128), put16(update, 128);
    put32(update, 128 * 16);  // and mask: 1 bit a pixel, rows of 16 bytes
    put32(update, 128 * 128 * 4);
    update.resize(update.size() + 128 * 128 * 4, 0x40);
    update.resize(update.size() + 128 * 16, 0x00);
    ASSERT_GT(update.size(), 0x7FFFu);

    auto out = stage.process_fast_path_update(image, fp::UpdateCode::LargePointer, update);
    ASSERT_TRUE(out) << out.error();
    ASSERT_FALSE(out->empty());
    const auto* bitmap = std::get_if<so::PointerBitmap>(&out->back());
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->pointer->width, 128);
    EXPECT_EQ(bitmap->pointer->height, 128);

    // A truncated one fails as the same update inside a frame would.
    update.resize(100);
    EXPECT_FALSE(stage.process_fast_path_update(image, fp::UpdateCode::LargePointer, update));
}

}  // namespace
}  // namespace tessel::session
