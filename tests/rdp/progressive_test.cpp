// The renderer's progressive RemoteFX path: tiles cut along their region and the surface edge,
// the per-surface decoder's lifecycle (context change, failure, DeleteSurface, deleted
// contexts) and the drop and failure records.
#include <gtest/gtest.h>

#include "../../patch/tessel-graphics/tests/support/rlgr1_writer.hpp"
#include "../../patch/tessel-pdu/tests/support/progressive_writer.hpp"
#include "rdp/egfx/handler.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::egfx {
namespace {

namespace pdu = tessel::egfx::pdu;
using namespace tessel::testing;
using Vec = std::vector<std::uint8_t>;

const Vec kGray = {128, 128, 128, 255};
const Vec kWhite = {255, 255, 255, 255};

TileFields zero_tile(std::uint16_t x, std::uint16_t y) {
    static const ByteVec zeros = [] {
        const std::array<std::int16_t, 4096> plane{};
        return rlgr1_encode(plane.data());
    }();
    TileFields s{.x = x, .y = y};
    s.data = {zeros, zeros, zeros};
    return s;
}

ByteVec stream(std::vector<ByteVec> tiles,
               std::vector<std::array<std::uint16_t, 4>> rects = {{0, 0, 4096, 4096}}) {
    return concat({sync_block(), context_block(0), frame_begin_block(),
                   region_block({.rects = std::move(rects), .tiles = std::move(tiles)}),
                   frame_end_block()});
}

struct Fixture {
    EgfxRenderer::Parts parts =
        EgfxRenderer::create("s1", [] { return std::chrono::nanoseconds{0}; });
    EgfxRenderer& r = static_cast<EgfxRenderer&>(parts.client->handler());

    explicit Fixture(std::uint16_t w = 1000, std::uint16_t h = 100) {
        r.on_create_surface({0, 0, 1, w, h, pdu::PixelFormat::XRgb, false});
    }
    void progressive(const ByteVec& data, std::uint32_t ctx = 1, std::uint16_t surface = 1) {
        r.on_progressive(
            {surface, pdu::CODEC2_REMOTEFX_PROGRESSIVE, ctx, pdu::PixelFormat::XRgb, data});
    }
    [[nodiscard]] Vec pixel(std::size_t x, std::size_t y) const {
        const Surface& s = r.surfaces().at(1);
        const auto* p = s.pixels.data() + (y * s.width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

TEST(ProgressiveRenderer, TilesAreCutToTheirRegionAndTheSurface) {
    testing::LogCapture logs;
    Fixture f;
    // Column 15 of a 1,000-pixel surface covers x 960 to 999.
    f.progressive(stream({tile_simple(zero_tile(15, 0)), tile_simple(zero_tile(0, 1))},
                         {{0, 0, 4096, 4096}}));
    EXPECT_EQ(f.pixel(960, 0), kGray);
    EXPECT_EQ(f.pixel(999, 63), kGray);
    EXPECT_EQ(f.pixel(959, 0), kWhite);
    EXPECT_EQ(f.pixel(0, 99), kGray);  // row 1 stops at the surface's 100 rows
    // Only the region's rectangles are drawn.
    f.progressive(stream({tile_simple(zero_tile(1, 0))}, {{70, 10, 5, 5}, {120, 60, 100, 100}}));
    EXPECT_EQ(f.pixel(70, 10), kGray);
    EXPECT_EQ(f.pixel(74, 14), kGray);
    EXPECT_EQ(f.pixel(75, 14), kWhite);
    EXPECT_EQ(f.pixel(69, 10), kWhite);
    EXPECT_EQ(f.pixel(127, 63), kGray);
    EXPECT_EQ(f.pixel(128, 63), kWhite);  // past the tile
    EXPECT_EQ(f.r.progressive_frames(), 2u);
    EXPECT_EQ(logs.count("EGFX: Progressive RFX decode path active — frames=1 (WireToSurface2, "
                         "MS-RDPEGFX 2.2.4.2), id: s1"),
              1u);
    EXPECT_EQ(logs.count("frames=2"), 0u);
}

TEST(ProgressiveRenderer, AFailedPduDrawsNothingAndDropsTheDecoder) {
    testing::LogCapture logs;
    Fixture f;
    f.progressive(stream({tile_simple(zero_tile(0, 0))}));
    ASSERT_NE(f.r.progressive_state(1), nullptr);
    struct Case {
        const char* name;
        ByteVec data;
        std::string error;
    };
    TileFields empty = zero_tile(1, 0);
    empty.data[1].clear();
    const Case cases[] = {
        {"tile past the surface",
         stream({tile_simple(zero_tile(3, 0)), tile_simple(zero_tile(16, 0))}),
         "progressive decode_bitmap failed (surface=1 id=s1): tile (16, 0) out of surface "
         "bounds"},
        {"entropy failure", stream({tile_simple(zero_tile(4, 0)), tile_simple(empty)}),
         "progressive decode_bitmap failed (surface=1 id=s1): progressive RLGR decode: the input "
         "tile is empty"},
        {"parse error", concat({stream({tile_simple(zero_tile(5, 0))}), sync_block(1)}),
         "progressive decode_bitmap failed (surface=1 id=s1): progressive PDU decode: "
         "[<tessel_pdu::codecs::rfx::progressive::ProgressiveSyncPdu as "
         "tessel_core::decode::Decode<'_>>::decode] invalid `magic`: invalid progressive sync "
         "magic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.progressive(stream({tile_simple(zero_tile(0, 0))}));
        ASSERT_NE(f.r.progressive_state(1), nullptr);
        f.progressive(c.data);
        EXPECT_EQ(f.r.progressive_state(1), nullptr);
        EXPECT_EQ(logs.count("EGFX: Progressive RFX decode failed (surface 1, ctx 1), id: s1 err: "
                             "Unknown error: " +
                             c.error),
                  1u);
    }
    // Nothing of the failed PDUs was drawn, not even the tiles before the fault.
    for (std::size_t x : {192, 256, 320}) EXPECT_EQ(f.pixel(x, 0), kWhite);
}

TEST(ProgressiveRenderer, TheDecoderFollowsContextSurfaceAndDeletions) {
    testing::LogCapture logs;
    Fixture f;
    const ByteVec upgrade = stream({tile_upgrade({.x = 0, .y = 0}, {})});
    f.progressive(stream({tile_simple(zero_tile(0, 0))}), 1);
    f.progressive(upgrade, 1);
    EXPECT_EQ(f.r.progressive_state(1)->tile(0, 0)->pass_count, 2);
    // Another context id starts from an empty decoder: the upgrade finds no first pass.
    f.progressive(upgrade, 2);
    EXPECT_EQ(logs.count("progressive: tiles dropped on surface=1 ctx=2: quant_idx_oor=0 "
                         "quality_idx_oor=0 no_first_pass=1 rlgr_fail=0 | delivered={simple=0 "
                         "first=0 upgrade=1} quality_bits=0x8000 extrapolate=false id=s1"),
              1u);
    ASSERT_NE(f.r.progressive_state(1), nullptr);
    EXPECT_EQ(f.r.progressive_state(1)->tile(0, 0)->pass_count, 0);

    // A deleted context leaves the decoder; unknown surfaces and contexts change nothing.
    EXPECT_TRUE(f.r.progressive_state(1)->context_flags().contains(2));
    f.r.on_delete_encoding_context(7, 1);
    f.r.on_delete_encoding_context(2, 9);
    EXPECT_TRUE(f.r.progressive_state(1)->context_flags().contains(2));
    f.r.on_delete_encoding_context(2, 1);
    ASSERT_NE(f.r.progressive_state(1), nullptr);
    EXPECT_FALSE(f.r.progressive_state(1)->context_flags().contains(2));

    f.r.on_delete_surface(1);
    EXPECT_EQ(f.r.progressive_state(1), nullptr);
    f.progressive(upgrade, 2);
    EXPECT_EQ(logs.count("EGFX: Progressive RFX PDU for unknown surface 1, id: s1"), 1u);
    EXPECT_EQ(f.r.progressive_state(1), nullptr);

    // A surface created with a zero side is unknown as well.
    f.r.on_create_surface({0, 0, 4, 0, 64, pdu::PixelFormat::XRgb, false});
    f.progressive(upgrade, 2, 4);
    EXPECT_EQ(logs.count("EGFX: Progressive RFX PDU for unknown surface 4, id: s1"), 1u);
}

TEST(ProgressiveRenderer, TheGridFollowsTheSurfaceThatExists) {
    Fixture f(128, 64);
    // A re-creation beyond the surface limits is refused: the old surface and its size stay.
    f.r.on_create_surface({0, 0, 1, 40'000, 64, pdu::PixelFormat::XRgb, false});
    f.progressive(stream({tile_simple(zero_tile(1, 0))}));
    ASSERT_NE(f.r.progressive_state(1), nullptr);
    EXPECT_EQ(f.r.progressive_state(1)->tiles_x(), 2u);
    EXPECT_EQ(f.pixel(127, 0), kGray);
}

}  // namespace
}  // namespace tolvarin::rdp::egfx
