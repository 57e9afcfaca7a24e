// The renderer's codec paths: classic RemoteFX under its handshake, tiles on the pool against
// tiles on the calling thread, planar bitmaps, and the OpenH264 probe.
#include "rdp/egfx/codecs.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../../patch/tessel-session/tests/rfx_messages.hpp"
#include "rdp/egfx/handler.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::egfx {
namespace {

namespace pdu = tessel::egfx::pdu;
using Vec = std::vector<std::uint8_t>;
using Writer = tessel::session::testing::RfxWriter;
using TileSpec = Writer::TileSpec;

constexpr std::string_view kHandshake = "EGFX classic RFX: FrameBegin before handshake";
constexpr std::string_view kFailed = "EGFX: classic RFX decode failed (surface 1), id: s1 err: ";

struct Fixture {
    EgfxRenderer::Parts parts =
        EgfxRenderer::create("s1", [] { return std::chrono::nanoseconds{0}; });
    EgfxRenderer& r = static_cast<EgfxRenderer&>(parts.client->handler());

    Fixture() { r.on_create_surface({0, 0, 1, 256, 128, pdu::PixelFormat::XRgb, false}); }
    void rfx(const Vec& data, pdu::Rect16 dest = {0, 0, 256, 128}) {
        r.on_remote_fx({1, pdu::Codec1Type::RemoteFx, pdu::PixelFormat::XRgb, dest, data});
    }
    [[nodiscard]] Vec pixel(std::size_t x, std::size_t y) const {
        const Surface& s = r.surfaces().at(1);
        const auto* p = s.pixels.data() + (y * s.width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

const Vec kGray = {128, 128, 128, 255};
const Vec kWhite = {255, 255, 255, 255};

TEST(ClassicRemoteFx, TilesAreDrawnOnlyAfterTheHandshake) {
    testing::LogCapture logs;
    Fixture f;
    // Without Sync the frame is skipped and nothing is drawn.
    f.rfx(Writer()
              .context(1)
              .channels({{256, 128}})
              .frame(0, {{0, 0, 64, 64}}, {TileSpec{}})
              .bytes());
    EXPECT_EQ(logs.count(std::string(kHandshake)), 1u);
    EXPECT_EQ(f.pixel(0, 0), kWhite);
    // With it, the all-zero tile is mid grey inside the region and nowhere else.
    f.rfx(Writer().headers(256, 128).frame(1, {{0, 0, 32, 64}}, {TileSpec{}}).bytes());
    EXPECT_EQ(f.pixel(0, 0), kGray);
    EXPECT_EQ(f.pixel(31, 63), kGray);
    EXPECT_EQ(f.pixel(32, 0), kWhite);
    EXPECT_TRUE(f.r.rfx_states().at(1).sync_seen);
    EXPECT_EQ(f.r.classic_frames(), 2u);
}

TEST(ClassicRemoteFx, AFailedPduDrawsNothingAndNeedsANewSync) {
    testing::LogCapture logs;
    Fixture f;
    struct Case {
        const char* name;
        Vec data;
        const char* error;
    };
    const Case cases[] = {
        {"no region", Writer().sync().frame_begin(0).tile_set(1, {TileSpec{}}).frame_end().bytes(),
         "Expected RFX Region block"},
        {"no tile set", Writer().sync().frame_begin(0).region({{0, 0, 64, 64}}).frame_end().bytes(),
         "Expected RFX TileSet block"},
        {"no frame end",
         Writer()
             .sync()
             .frame_begin(0)
             .region({{0, 0, 64, 64}})
             .tile_set(1, {TileSpec{}})
             .sync()
             .bytes(),
         "Expected RFX FrameEnd block"},
        {"a block cut short",
         [] {
             Vec v = Writer().sync().frame(0, {{0, 0, 64, 64}}, {TileSpec{}}).bytes();
             v.resize(v.size() - 3);
             return v;
         }(),
         "RFX block decode: "},
    };
    std::size_t skipped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.rfx(c.data);
        EXPECT_EQ(logs.count(std::string(kFailed) + "Unknown error: " + c.error), 1u)
            << logs.line_with("classic");
        EXPECT_EQ(f.pixel(0, 0), kWhite);
        EXPECT_FALSE(f.r.rfx_states().at(1).sync_seen);
        // The next frame without Sync is skipped.
        f.rfx(Writer().frame(1, {{0, 0, 64, 64}}, {TileSpec{}}).bytes());
        EXPECT_EQ(logs.count(std::string(kHandshake)), ++skipped);
        EXPECT_EQ(f.pixel(0, 0), kWhite);
    }
}

TEST(ClassicRemoteFx, RectanglesTilesAndQuantIndicesAreBounded) {
    testing::LogCapture logs;
    {
        Fixture f;
        f.rfx(Writer().sync().bytes(), {10, 10, 10, 50});
        EXPECT_EQ(logs.count("EGFX classic RFX: invalid destination rectangle l=10 t=10 r=10 b=50, "
                             "surface=1 id: s1"),
                  1u);
    }
    {
        // A region rectangle clipped by the destination; a region without rectangles limited by
        // the channel size.
        Fixture f;
        f.rfx(Writer()
                  .sync()
                  .frame(0, {{60, 0, 100, 64}}, {TileSpec{.x = 0}, TileSpec{.x = 1}})
                  .bytes(),
              {0, 0, 100, 64});
        EXPECT_EQ(f.pixel(59, 0), kWhite);
        EXPECT_EQ(f.pixel(60, 0), kGray);
        EXPECT_EQ(f.pixel(99, 63), kGray);
        EXPECT_EQ(f.pixel(100, 0), kWhite);
        f.rfx(Writer()
                  .sync()
                  .channels({{20, 10}})
                  .frame(1, {}, {TileSpec{.x = 1}, TileSpec{.x = 0}})
                  .bytes(),
              {128, 0, 256, 128});
        EXPECT_EQ(f.pixel(128, 0), kGray);
        EXPECT_EQ(f.pixel(147, 9), kGray);
        EXPECT_EQ(f.pixel(148, 0), kWhite);
        EXPECT_EQ(f.pixel(128, 10), kWhite);
    }
    {
        // A bad Cr quant index drops that tile only; a tile far outside is not decoded.
        Fixture f;
        f.rfx(Writer()
                  .sync()
                  .frame(0, {{0, 0, 256, 128}},
                         {TileSpec{.x = 0}, TileSpec{.qcr = 1, .x = 1}, TileSpec{.x = 20}})
                  .bytes());
        EXPECT_EQ(logs.count("EGFX classic RFX: tile dropped — invalid quant indices (y=0, cb=0, "
                             "cr=1, have 1)"),
                  1u);
        EXPECT_EQ(f.pixel(0, 0), kGray);
        EXPECT_EQ(f.pixel(64, 0), kWhite);
    }
}

TEST(ClassicRemoteFx, ThePoolDrawsWhatTheCallingThreadDraws) {
    std::mt19937 rng(3);
    auto noise = [&] {
        Vec v(300);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    };
    std::vector<TileSpec> tiles;
    for (std::uint16_t ty = 0; ty < 2; ++ty)
        for (std::uint16_t tx = 0; tx < 4; ++tx)
            tiles.push_back(
                {.x = tx, .y = ty, .ydata = noise(), .cbdata = noise(), .crdata = noise()});
    Fixture together;
    Fixture apart;
    Writer all;
    all.sync();
    all.frame_begin(0).region({{0, 0, 256, 128}});
    // The writer takes an initializer list: build the tile set from the eight specs.
    all.tile_set(1,
                 {tiles[0], tiles[1], tiles[2], tiles[3], tiles[4], tiles[5], tiles[6], tiles[7]})
        .frame_end();
    together.rfx(all.bytes());
    apart.rfx(Writer().sync().bytes());
    for (const auto& t : tiles) apart.rfx(Writer().frame(0, {{0, 0, 256, 128}}, {t}).bytes());
    EXPECT_EQ(together.r.surfaces().at(1).pixels, apart.r.surfaces().at(1).pixels);
    EXPECT_NE(together.pixel(5, 5), kWhite);
}

TEST(PlanarBitmaps, AreDrawnTopDown) {
    Fixture f;
    // Raw planes without alpha: red, green, blue planes of a 2 × 2 bitmap, then the pad byte.
    const Vec stream = {0x20, 10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42, 0};
    f.r.on_unhandled_pdu(pdu::GfxPdu{pdu::WireToSurface1Pdu{
        1, pdu::Codec1Type::Planar, pdu::PixelFormat::XRgb, {4, 6, 6, 8}, stream}});
    EXPECT_EQ(f.pixel(4, 6), (Vec{10, 11, 12, 255}));
    EXPECT_EQ(f.pixel(5, 6), (Vec{20, 21, 22, 255}));
    EXPECT_EQ(f.pixel(4, 7), (Vec{30, 31, 32, 255}));
    EXPECT_EQ(f.pixel(5, 7), (Vec{40, 41, 42, 255}));
    EXPECT_EQ(f.r.unhandled_count(), 0u);
}

TEST(H264Probe, OpenH264IsAvailableHereSoAvcIsAdvertised) {
    testing::LogCapture logs;
    Fixture f;
    EXPECT_TRUE(f.r.h264_available());
    EXPECT_EQ(
        logs.count("EGFX: OpenH264 decoder factory ready (bundled, single-threaded, per-surface)"),
        1u);
    const auto sets = f.r.capabilities();
    EXPECT_TRUE(std::any_of(sets.begin(), sets.end(), [](const auto& s) {
        return tessel::egfx::GraphicsPipelineClient::enables_avc(s);
    }));
    h264::OpenH264Factory factory;
    EXPECT_NE(factory.create_decoder(), nullptr);
}

}  // namespace
}  // namespace tolvarin::rdp::egfx
