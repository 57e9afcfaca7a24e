#include "rdp/egfx/handler.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tolvarin::rdp::egfx {
namespace {

namespace pdu = tessel::egfx::pdu;
using Vec = std::vector<std::uint8_t>;

// A renderer on a clock the test moves, with its two receiving ends.
struct Fixture {
    std::shared_ptr<std::chrono::nanoseconds> now = std::make_shared<std::chrono::nanoseconds>(0);
    EgfxRenderer::Parts parts = EgfxRenderer::create("s1", [t = now] { return *t; });
    EgfxRenderer& r = static_cast<EgfxRenderer&>(parts.client->handler());

    void create(std::uint16_t id, std::uint16_t w, std::uint16_t h) {
        r.on_create_surface({0, 0, id, w, h, pdu::PixelFormat::XRgb, false});
    }
    const Surface& surface(std::uint16_t id) { return r.surfaces().at(id); }
    Vec pixel(std::uint16_t id, std::size_t x, std::size_t y) {
        const Surface& s = surface(id);
        const auto* p = s.pixels.data() + (y * s.width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

TEST(EgfxRendererSurfaces, CreateReplaceMapAndBounds) {
    testing::LogCapture logs;
    Fixture f;
    f.r.on_create_surface({0, 0, 3, 0, 100, pdu::PixelFormat::XRgb, false});
    EXPECT_FALSE(f.r.surfaces().contains(3));
    EXPECT_EQ(f.r.surface_dims().at(3), (std::pair<std::uint16_t, std::uint16_t>{0, 100}));
    EXPECT_EQ(logs.count("EGFX: CreateSurface with zero dimension ignored (id=3, 0x100)"), 1u);

    f.create(1, 10, 10);
    f.r.on_map_surface_to_output(1, 0, 0);
    f.r.on_solid_fill({1, {1, 2, 3, 0}, {{0, 0, 2, 2}}});
    f.create(1, 20, 5);
    EXPECT_EQ(f.surface(1).pixels, Vec(20 * 5 * 4, 0xFF));
    EXPECT_FALSE(f.surface(1).mapped);
    EXPECT_TRUE(f.surface(1).dirty.empty());

    // Mapping 2 at (0, 0) unmaps 1 there and drops its changes; 3 at (0, 1) stays.
    f.create(1, 10, 10);
    f.create(2, 10, 10);
    f.create(4, 10, 10);
    f.r.on_map_surface_to_output(1, 0, 0);
    f.r.on_map_surface_to_output(4, 0, 1);
    f.r.on_solid_fill({1, {}, {{0, 0, 1, 1}}});
    f.r.on_map_surface_to_output(2, 0, 0);
    EXPECT_FALSE(f.surface(1).mapped);
    EXPECT_TRUE(f.surface(1).dirty.empty());
    EXPECT_TRUE(f.surface(4).mapped);

    // Sides above 32,766 and more than 1 GiB of surfaces are refused without allocating.
    f.create(9, 32'767, 1);
    EXPECT_FALSE(f.r.surfaces().contains(9));
    for (std::uint16_t id = 10; id < 14; ++id) f.create(id, 16'384, 4'096);  // 256 MiB each
    EXPECT_EQ(f.r.surfaces().count(13), 0u);
    EXPECT_LE(f.r.surface_bytes(), MAX_SURFACE_BYTES);
    EXPECT_EQ(logs.count("EGFX: CreateSurface refused"), 2u);
    f.r.on_delete_surface(10);
    f.create(13, 16'384, 4'096);
    EXPECT_TRUE(f.r.surfaces().contains(13));
}

TEST(EgfxRendererSurfaces, FillsBlitsAndDirtyTracking) {
    testing::LogCapture logs;
    Fixture f;
    f.create(1, 100, 100);
    struct Case {
        pdu::Rect16 rect;
        std::optional<Rect> dirty;
    };
    const std::vector<Case> cases = {
        {{10, 10, 5, 20}, std::nullopt},
        {{90, 90, 200, 200}, Rect{90, 90, 100, 100}},
        {{100, 0, 120, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rect.left);
        const_cast<Surface&>(f.surface(1)).dirty.clear();
        f.r.on_solid_fill({1, {0x10, 0x20, 0x30, 0x00}, {c.rect}});
        if (c.dirty) {
            ASSERT_EQ(f.surface(1).dirty.size(), 1u);
            EXPECT_EQ(f.surface(1).dirty[0], *c.dirty);
        } else {
            EXPECT_TRUE(f.surface(1).dirty.empty());
        }
    }
    EXPECT_EQ(f.pixel(1, 95, 95), (Vec{0x30, 0x20, 0x10, 0xFF}));

    auto& s = const_cast<Surface&>(f.surface(1));
    s.dirty.clear();
    for (int i = 0; i < 5; ++i) f.r.on_solid_fill({1, {}, {{0, 0, 4, 4}}});
    EXPECT_EQ(s.dirty.size(), 1u);
    s.dirty.clear();
    for (std::uint16_t i = 0; i < 6; ++i)
        f.r.on_solid_fill(
            {1,
             {},
             {{static_cast<std::uint16_t>(i * 10), 0, static_cast<std::uint16_t>(i * 10 + 2), 2}}});
    f.r.on_solid_fill({1, {}, {{0, 0, 2, 2}}});
    EXPECT_EQ(s.dirty.size(), 7u);

    // A size mismatch changes nothing; ClearCodec drops it silently; alpha 0 pixels are kept
    // but the rectangle is dirty.
    s.dirty.clear();
    const Vec before = s.pixels;
    f.r.on_bitmap_update({Vec(60, 1), {0, 0, 4, 4}, pdu::Codec1Type::Uncompressed, 1, 4, 4});
    f.r.on_bitmap_update({Vec(60, 1), {0, 0, 4, 4}, pdu::Codec1Type::ClearCodec, 1, 4, 4});
    EXPECT_EQ(s.pixels, before);
    EXPECT_EQ(logs.count("EGFX: surface 1 bitmap size mismatch: got 60 bytes, expected 64 (4x4)"),
              1u);
    f.r.on_bitmap_update({Vec(64, 0), {98, 98, 102, 102}, pdu::Codec1Type::ClearCodec, 1, 4, 4});
    EXPECT_EQ(s.pixels, before);
    ASSERT_EQ(s.dirty.size(), 1u);
    EXPECT_EQ(s.dirty[0], (Rect{98, 98, 100, 100}));
    f.r.on_bitmap_update({{}, {0, 0, 1, 1}, pdu::Codec1Type::Avc420, 1, 1, 1});
    EXPECT_EQ(logs.count("EGFX: BitmapUpdate with empty data (codec=Avc420), id: s1"), 1u);
}

TEST(EgfxRendererSurfaces, CopiesAndCachesWithinTheirBudget) {
    testing::LogCapture logs;
    Fixture f;
    f.create(1, 8, 8);
    f.r.on_solid_fill({1, {3, 2, 1, 0}, {{0, 0, 2, 2}}});
    f.r.on_surface_to_surface({1, 1, {0, 0, 2, 2}, {{1, 1}, {6, 6}}});
    EXPECT_EQ(f.pixel(1, 2, 2), (Vec{1, 2, 3, 0xFF}));
    EXPECT_EQ(f.pixel(1, 7, 7), (Vec{1, 2, 3, 0xFF}));
    f.r.on_surface_to_surface({1, 1, {8, 0, 9, 1}, {{0, 0}}});
    EXPECT_EQ(logs.count("EGFX: SurfaceToSurface src rect fully clipped (surface 1)"), 1u);
    f.r.on_surface_to_surface({1, 5, {0, 0, 1, 1}, {{0, 0}}});
    EXPECT_EQ(logs.count("EGFX: SurfaceToSurface dst surface 5 missing"), 1u);

    f.r.on_surface_to_cache({1, 0, 7, {0, 0, 2, 2}});
    EXPECT_EQ(f.r.cache_bytes(), 16u);
    f.r.on_reset_graphics(8, 8);
    EXPECT_EQ(f.pixel(1, 0, 0), (Vec{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(f.r.generation(), 1u);
    EXPECT_EQ(f.parts.resets.try_recv(), (ResetNotice{8, 8}));
    f.r.on_cache_to_surface({7, 1, {{4, 4}}});
    EXPECT_EQ(f.pixel(1, 5, 5), (Vec{1, 2, 3, 0xFF}));
    f.r.on_cache_to_surface({99, 1, {{0, 0}}});  // an empty slot: nothing, silently
    f.r.on_evict_cache_entry(7);
    EXPECT_EQ(f.r.cache_bytes(), 0u);
    EXPECT_EQ(f.r.cache_entries(), 0u);
}

TEST(EgfxRendererSurfaces, TheCacheBudgetFollowsTheConfirmedSet) {
    using V = pdu::CapabilityVersion;
    struct Case {
        pdu::CapabilitySet set;
        std::uint64_t budget;
    };
    const std::vector<Case> cases = {
        {pdu::CapabilitySet::with_flags(V::V8, pdu::caps_flags::THIN_CLIENT), SMALL_CACHE_BYTES},
        {pdu::CapabilitySet::with_flags(V::V8_1, pdu::caps_flags::SMALL_CACHE), SMALL_CACHE_BYTES},
        {pdu::CapabilitySet::with_flags(V::V10_3, 0), SMALL_CACHE_BYTES},
        {pdu::CapabilitySet::with_flags(V::V10_7, pdu::caps_flags::SMALL_CACHE), SMALL_CACHE_BYTES},
        {pdu::CapabilitySet::with_flags(V::V8, 0), FULL_CACHE_BYTES},
        {pdu::CapabilitySet::with_flags(V::V10_4, pdu::caps_flags::AVC_THIN_CLIENT),
         FULL_CACHE_BYTES},
        {pdu::CapabilitySet{V::V10_1, 0, {}}, FULL_CACHE_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.set.version));
        Fixture f;
        f.r.on_capabilities_confirm(c.set);
        EXPECT_EQ(f.r.cache_budget(), c.budget);
    }

    // Filling past the budget evicts until the new entry fits; one entry above the budget
    // empties the cache and is kept anyway.
    Fixture f;
    f.r.on_capabilities_confirm(cases[0].set);
    f.create(1, 4'096, 4'096);  // 64 MiB
    for (std::uint16_t slot = 0; slot < 16; ++slot)
        f.r.on_surface_to_cache({1,
                                 0,
                                 slot,
                                 {0, static_cast<std::uint16_t>(slot * 256), 4'096,
                                  static_cast<std::uint16_t>(slot * 256 + 256)}});
    EXPECT_EQ(f.r.cache_bytes(), SMALL_CACHE_BYTES);
    f.r.on_surface_to_cache({1, 0, 100, {0, 0, 1, 1}});
    EXPECT_EQ(f.r.cache_entries(), 16u);
    EXPECT_LE(f.r.cache_bytes(), SMALL_CACHE_BYTES);
    f.create(2, 4'096, 5'120);
    f.r.on_surface_to_cache({2, 0, 200, {0, 0, 4'096, 5'120}});
    EXPECT_EQ(f.r.cache_entries(), 1u);
    EXPECT_EQ(f.r.cache_bytes(), 83'886'080u);
}

TEST(EgfxRendererSurfaces, ScaledMappingRendersUnscaledAndUnhandledCodecsAreCounted) {
    testing::LogCapture logs;
    Fixture f;
    f.create(1, 64, 64);
    f.r.on_map_surface_to_scaled_output({1, 10, 20, 64, 64});
    f.r.on_map_surface_to_scaled_output({1, 10, 20, 128, 64});
    EXPECT_EQ(f.surface(1).output_x, 10u);
    EXPECT_EQ(logs.count("non-identity scale"), 1u);
    const pdu::GfxPdu alpha{pdu::WireToSurface1Pdu{
        1, pdu::Codec1Type::Alpha, pdu::PixelFormat::XRgb, {0, 0, 1, 1}, {1}}};
    for (int i = 0; i < 120; ++i) f.r.on_unhandled_pdu(alpha);
    f.r.on_unhandled_pdu(pdu::GfxPdu{pdu::QoeFrameAcknowledgePdu{}});
    EXPECT_EQ(f.r.unhandled_count(), 120u);
    EXPECT_EQ(logs.count("EGFX: unhandled WireToSurface1 codec=Alpha"), 3u);
    f.r.on_close();
    EXPECT_TRUE(f.r.surfaces().empty());
    EXPECT_EQ(logs.count("EGFX: channel closed, id: s1"), 1u);
}

}  // namespace
}  // namespace tolvarin::rdp::egfx
