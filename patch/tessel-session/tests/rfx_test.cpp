// RemoteFX surface bits into the framebuffer: header groups, block order, the frame region and
// tiles of known pixels, and the 64-bit colour sums.
#include "tessel/session/rfx.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "log_capture.hpp"
#include "rfx_messages.hpp"
#include "tessel/graphics/rlgr.hpp"

namespace tessel::session::rfx {
namespace {

using testing::RfxWriter;
using R = InclusiveRectangle;
using V = std::vector<std::uint8_t>;

V pixel(const DecodedImage& img, std::size_t x, std::size_t y) {
    const auto* p = img.data().data() + y * img.stride() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::expected<FrameResult, SessionError> run(DecodingContext& ctx, DecodedImage& img,
                                             const RfxWriter& w, std::uint16_t left = 0,
                                             std::uint16_t top = 0) {
    core::ReadCursor src{w.bytes()};
    return ctx.decode(img, left, top, src);
}

TEST(RfxSession, HeadersThenAFrameOfZeroCoefficientsPaintsMidGrey) {
    DecodingContext ctx;
    DecodedImage img{ImagePixelFormat::Rgba, 128, 64};
    RfxWriter w;
    w.headers(128, 64).frame(7, {}, {{.x = 1}});
    auto r = run(ctx, img, w);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->frame_index, 7u);
    EXPECT_EQ(r->rect, (R{0, 0, 127, 63}));  // the whole-channel region
    EXPECT_EQ(pixel(img, 64, 0), (V{128, 128, 128, 255}));
    EXPECT_EQ(pixel(img, 127, 63), (V{128, 128, 128, 255}));
    EXPECT_EQ(pixel(img, 63, 0), (V{0, 0, 0, 0}));  // tile (0, 0) was not sent

    // A later message without headers reuses the channels and entropy mode.
    RfxWriter again;
    again.frame(8, {{0, 0, 10, 10}}, {{}});
    auto r2 = run(ctx, img, again);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(pixel(img, 9, 9), (V{128, 128, 128, 255}));
    EXPECT_EQ(pixel(img, 10, 10), (V{0, 0, 0, 0}));  // outside the region
}

TEST(RfxSession, RegionIsCutAtTheFrameAndTheImage) {
    DecodingContext ctx;
    DecodedImage img{ImagePixelFormat::Bgra, 32, 32};
    RfxWriter w;
    // The frame is 64 × 64 but the image only 32 × 32: the region is clipped to the image
    // instead of dropping the frame.
    w.headers(64, 64).frame(1, {{16, 16, 100, 100}}, {{}});
    auto r = run(ctx, img, w);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rect, (R{16, 16, 31, 31}));
    EXPECT_EQ(pixel(img, 31, 31), (V{128, 128, 128, 255}));
    EXPECT_EQ(pixel(img, 15, 15), (V{0, 0, 0, 0}));

    // Starting beyond the image: nothing to write and nothing reported.
    RfxWriter outside;
    outside.frame(2, {{0, 0, 8, 8}}, {{}});
    auto none = run(ctx, img, outside, 40, 40);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->rect.has_value());
}

TEST(RfxSession, OrderAndHeaderErrors) {
    struct Case {
        const char* name;
        RfxWriter message;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"frame before headers",
                     [] {
                         RfxWriter w;
                         w.frame(1, {}, {{}});
                         return w;
                     }(),
                     "[no RFX channel found] general error"});
    cases.push_back({"no context",
                     [] {
                         RfxWriter w;
                         w.sync().channels({{64, 64}}).channels({{64, 64}}).codec_versions();
                         return w;
                     }(),
                     "[context header is missing] general error"});
    cases.push_back({"no channels",
                     [] {
                         RfxWriter w;
                         w.sync().context(1).codec_versions().codec_versions();
                         return w;
                     }(),
                     "[channels header is missing] general error"});
    cases.push_back({"empty channels",
                     [] {
                         RfxWriter w;
                         w.sync().context(1).channels({}).codec_versions();
                         return w;
                     }(),
                     "[no RFX channel announced] general error"});
    cases.push_back({"region first",
                     [] {
                         RfxWriter w;
                         w.headers(64, 64).region({});
                         return w;
                     }(),
                     "[rfx::DecodingContext] reason: unexpected RFX block type: Region"});
    cases.push_back({"tile set first",
                     [] {
                         RfxWriter w;
                         w.headers(64, 64).tile_set(1, {});
                         return w;
                     }(),
                     "[rfx::DecodingContext] reason: unexpected RFX block type: Extension"});
    cases.push_back({"ends after headers",
                     [] {
                         RfxWriter w;
                         w.headers(64, 64);
                         return w;
                     }(),
                     "[decode block] decode error"});
    cases.push_back(
        {"invalid width",
         [] {
             RfxWriter w;
             w.sync().context(1).channels({{0x8000, 64}}).codec_versions().frame(1, {}, {{}});
             return w;
         }(),
         "[invalid width] general error"});
    cases.push_back({"frame end missing",
                     [] {
                         RfxWriter w;
                         w.headers(64, 64).frame_begin(1).region({}).tile_set(1, {}).region({});
                         return w;
                     }(),
                     "[unexpected block type] general error"});
    cases.push_back({"empty Y data",
                     [] {
                         RfxWriter w;
                         w.headers(64, 64).frame(1, {}, {{.ydata = {}}});
                         return w;
                     }(),
                     "[decode_component] custom error"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodingContext ctx;
        DecodedImage img{ImagePixelFormat::Rgba, 64, 64};
        auto r = run(ctx, img, c.message);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

TEST(RfxSession, TileWithAQuantIndexOutOfRangeIsSkipped) {
    testing::Warnings warnings;
    DecodingContext ctx;
    DecodedImage img{ImagePixelFormat::Rgba, 64, 64};
    RfxWriter w;
    w.headers(64, 64).frame(3, {}, {{.qcr = 1}});
    auto r = run(ctx, img, w);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pixel(img, 0, 0), (V{0, 0, 0, 0}));
    EXPECT_EQ(warnings.messages(),
              std::vector<std::string>{"RemoteFX tile skipped: quant index out of range"});
}

TEST(RfxSession, ColourConversionClampsHostileCoefficients) {
    std::array<std::int16_t, 4096> y{}, cb{}, cr{};
    y.fill(32'767);
    cr.fill(32'767);
    cb.fill(-32'768);
    y[1] = -32'768;
    cr[1] = -32'768;
    cb[1] = 32'767;
    std::array<std::uint8_t, 16384> out{};
    ycbcr_to_rgba(y, cb, cr, out);
    EXPECT_EQ(V(out.begin(), out.begin() + 4), (V{255, 255, 0, 255}));
    EXPECT_EQ(V(out.begin() + 4, out.begin() + 8), (V{0, 0, 255, 255}));
    // Known values: y = 32 (1.0 with 5 fractional bits), no chroma: (32 · 65536) >> 21 = 1.
    y.fill(32);
    cb.fill(0);
    cr.fill(0);
    ycbcr_to_rgba(y, cb, cr, out);
    EXPECT_EQ(V(out.begin(), out.begin() + 4), (V{129, 129, 129, 255}));
}

// A message recorded from a real server (FreeRDP's shadow server sharing a 1024 × 768 Xvfb with
// a logo on it): headers, one frame over the whole desktop, every tile decoded.
TEST(RfxSession, RecordedServerMessageCoversTheDesktop) {
    std::ifstream in(std::string{TOLVARIN_SOURCE_DIR} +
                         "/patch/tessel-session/fuzz/corpus/rfx_message/shadow_desktop_1024x768",
                     std::ios::binary);
    const std::vector<std::uint8_t> msg((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(msg.size(), 1'000u);
    DecodingContext ctx;
    DecodedImage img{ImagePixelFormat::Rgba, 1024, 768};
    core::ReadCursor src{msg};
    auto r = ctx.decode(img, 0, 0, src);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(src.is_empty());
    EXPECT_EQ(r->rect, (InclusiveRectangle{0, 0, 1023, 767}));
    EXPECT_EQ(ctx.entropy_mode(), std::optional<std::uint16_t>{graphics::rlgr::RLGR3});
    // Outside the logo's window black; its orange background (255, 165, 0) and its navy logo
    // (0, 0, 128) inside, within what the lossy coding moves.
    struct Point {
        std::size_t x, y;
        V rgb;
    };
    const Point points[] = {{10, 10, {0, 0, 0}},
                            {72, 92, {255, 165, 0}},
                            {485, 385, {255, 165, 0}},
                            {200, 110, {0, 0, 128}}};
    for (const auto& p : points) {
        SCOPED_TRACE(::testing::Message() << p.x << ", " << p.y);
        const V px = pixel(img, p.x, p.y);
        for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(px[c], p.rgb[c], 4) << c;
    }
}

// The vector conversion against the 64-bit sums, over the whole 16-bit range, near the extremes
// and around the clamping edges of real images.
TEST(RfxSession, ColourConversionVectorFormEqualsTheScalarSums) {
    std::mt19937 rng{13};
    std::array<std::int16_t, 4096> c[3];
    std::array<std::uint8_t, 16384> fast{}, slow{};
    for (int spread = 0; spread < 3; ++spread) {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(::testing::Message() << "spread " << spread << ", round " << round);
            for (auto& comp : c) {
                for (auto& v : comp) {
                    const auto r = static_cast<std::int32_t>(rng() % 65'536) - 32'768;
                    v = spread == 0   ? static_cast<std::int16_t>(r)
                        : spread == 1 ? static_cast<std::int16_t>(r % 8'192)
                                      : static_cast<std::int16_t>(r < 0 ? -32'768 + (r & 7)
                                                                        : 32'767 - (r & 7));
                }
            }
            ycbcr_to_rgba(c[0], c[1], c[2], fast);
            ycbcr_to_rgba_scalar(c[0], c[1], c[2], slow);
            ASSERT_EQ(fast, slow);
        }
    }
}

}  // namespace
}  // namespace tessel::session::rfx
