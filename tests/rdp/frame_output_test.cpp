#include <gtest/gtest.h>

#include <set>

#include "rdp/egfx/handler.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::rdp::egfx {
namespace {

namespace pdu = tessel::egfx::pdu;
using namespace std::chrono_literals;

struct Fixture {
    std::shared_ptr<std::chrono::nanoseconds> now = std::make_shared<std::chrono::nanoseconds>(0);
    EgfxRenderer::Parts parts = EgfxRenderer::create("s1", [t = now] { return *t; });
    EgfxRenderer& r = static_cast<EgfxRenderer&>(parts.client->handler());

    void mapped(std::uint16_t id, std::uint16_t w, std::uint16_t h, std::uint32_t x = 0,
                std::uint32_t y = 0) {
        r.on_create_surface({0, 0, id, w, h, pdu::PixelFormat::XRgb, false});
        r.on_map_surface_to_output(id, x, y);
    }
    void dirty(std::uint16_t id, Rect rect) {
        const_cast<Surface&>(r.surfaces().at(id)).push_dirty(rect);
    }
    std::vector<Rect> drain() {
        std::vector<Rect> out;
        while (auto b = parts.tiles.try_recv())
            for (const auto& t : b->tiles)
                out.push_back({t.x, t.y, static_cast<std::uint16_t>(t.x + t.width),
                               static_cast<std::uint16_t>(t.y + t.height)});
        return out;
    }
};

TEST(FrameOutput, NothingToSendHandsTheSlotBack) {
    Fixture f;
    f.r.on_create_surface({0, 0, 1, 16, 16, pdu::PixelFormat::XRgb, false});
    for (int i = 0; i < 10; ++i) f.r.on_end_frame(0);
    EXPECT_EQ(f.parts.tiles.queued(), 0u);
    // An unmapped surface's changes are dropped at the next output and do not come back.
    f.dirty(1, {0, 0, 4, 4});
    f.r.on_end_frame(0);
    f.r.on_map_surface_to_output(1, 0, 0);
    *f.now = 0ns;  // no refresh due yet
    f.r.on_end_frame(0);
    EXPECT_TRUE(f.drain().empty());
}

// A server that sends the whole picture at every frame end: once the page holds a block, only
// the pixels that really changed go out, joined into as few rectangles as their shape allows.
TEST(FrameOutput, WholePicturesSendOnlyWhatChanged) {
    Fixture f;
    const std::uint16_t w = 200, h = 150;  // 4 x 3 blocks, the last ones cut short
    f.mapped(1, w, h);
    std::vector<std::uint8_t> picture(std::size_t{w} * h * 4, 0x40);
    auto set = [&](std::size_t x, std::size_t y, std::uint8_t v) { picture[(y * w + x) * 4] = v; };
    auto frame = [&] {
        f.r.on_bitmap_update({picture, {0, 0, w, h}, pdu::Codec1Type::Avc420, 1, w, h});
        f.r.on_end_frame(0);  // the clock stands: no refresh tile is due
        return f.drain();
    };
    // First: the page holds nothing of the surface, so everything goes out.
    auto first = frame();
    std::uint64_t area = 0;
    for (const auto& r : first) area += std::uint64_t(r.right - r.left) * (r.bottom - r.top);
    EXPECT_EQ(area, std::uint64_t{w} * h);
    EXPECT_TRUE(frame().empty());

    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> pixels;
        std::vector<Rect> sent;
    };
    std::vector<std::pair<std::size_t, std::size_t>> column, row;
    for (std::size_t y = 0; y < 128; ++y) column.emplace_back(130, y);
    for (std::size_t x = 0; x < w; ++x) row.emplace_back(x, 100);
    const std::vector<Case> cases = {
        {"one pixel", {{70, 10}}, {{70, 10, 71, 11}}},
        {"a span inside a block", {{3, 5}, {9, 7}}, {{3, 5, 10, 8}}},
        // A column crossing two block rows, edge to edge: one rectangle.
        {"a column down two blocks", column, {{130, 0, 131, 128}}},
        // A full row across every block: one rectangle, the last block cut at the side.
        {"a row across the blocks", row, {{0, 100, 200, 101}}},
        // Changes that do not meet at block edges stay apart, even in one block row.
        {"two apart", {{10, 10}, {100, 140}}, {{10, 10, 11, 11}, {100, 140, 101, 141}}},
        {"two blocks not edge to edge", {{60, 70}, {70, 70}}, {{60, 70, 61, 71}, {70, 70, 71, 71}}},
    };
    std::uint8_t v = 0x50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [x, y] : c.pixels) set(x, y, ++v);
        EXPECT_EQ(frame(), c.sent);
        EXPECT_TRUE(frame().empty());
    }
    // What the surface holds is the picture, unchanged pixels included.
    EXPECT_EQ(f.r.surfaces().at(1).pixels, picture);

    // After a ResetGraphics the page's canvas is new: the next picture goes out whole again.
    f.r.on_reset_graphics(w, h);
    (void)f.drain();
    area = 0;
    for (const auto& r : frame()) area += std::uint64_t(r.right - r.left) * (r.bottom - r.top);
    EXPECT_EQ(area, std::uint64_t{w} * h);
    // A block the page held only in part is not compared: a blit inside it goes out whole.
    f.mapped(2, 64, 64);
    std::vector<std::uint8_t> half(32 * 64 * 4, 0xFF);  // the surface is white already
    f.r.on_bitmap_update({half, {0, 0, 32, 64}, pdu::Codec1Type::Avc420, 2, 32, 64});
    f.r.on_end_frame(0);
    EXPECT_EQ(f.drain(), (std::vector<Rect>{{0, 0, 32, 64}}));
    f.r.on_bitmap_update({half, {0, 0, 32, 64}, pdu::Codec1Type::Avc420, 2, 32, 64});
    f.r.on_end_frame(0);
    EXPECT_EQ(f.drain(), (std::vector<Rect>{{0, 0, 32, 64}}));
}

TEST(FrameOutput, TilesCarryPixelsInOutputSpace) {
    Fixture f;
    f.mapped(1, 200, 100, 65'500, 7);
    f.r.on_solid_fill({1, {3, 2, 1, 0}, {{100, 10, 102, 11}}});
    f.r.on_end_frame(0);
    auto batch = f.parts.tiles.try_recv();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->tiles.size(), 1u);
    const auto& t = batch->tiles[0];
    EXPECT_EQ(t.x, 65'535);
    EXPECT_EQ(t.y, 17);
    EXPECT_EQ(t.width, 2);
    EXPECT_EQ(t.height, 1);
    EXPECT_EQ(t.pixels, (std::vector<std::uint8_t>{1, 2, 3, 0xFF, 1, 2, 3, 0xFF}));
    EXPECT_EQ(batch->generation, 0u);
}

TEST(FrameOutput, TileBuffersComeFromThePoolsTheyReturnTo) {
    // encode_tile_batch returns a 64 x 64 tile's buffer to pixel_pool and a larger one to the
    // thread's frame buffers: the next frame's tiles of those sizes are taken from there.
    pixel_pool::clear_for_testing();
    thread_frame_buffers::clear_for_testing();
    Fixture f;
    f.mapped(1, 256, 256);
    BufferList small{SESSION_SMALL_MAX};
    std::vector<std::uint8_t> scratch;
    const std::vector<Rect> sizes = {{0, 0, 64, 64}, {0, 0, 256, 128}};
    for (const Rect& size : sizes) {
        SCOPED_TRACE(size.right);
        const std::uint8_t* first = nullptr;
        for (int frame = 0; frame < 2; ++frame) {
            f.r.on_solid_fill({1, {1, 2, 3, 0}, {size}});
            f.r.on_end_frame(0);
            auto batch = f.parts.tiles.try_recv();
            ASSERT_TRUE(batch);
            ASSERT_EQ(batch->tiles.size(), 1u);
            const auto& pixels = batch->tiles[0].pixels;
            std::vector<std::uint8_t> expected;
            for (std::size_t i = 0; i < std::size_t{size.right} * size.bottom; ++i)
                expected.insert(expected.end(), {3, 2, 1, 0xFF});
            EXPECT_EQ(pixels, expected);
            if (frame == 0) {
                first = pixels.data();
            } else {
                EXPECT_EQ(pixels.data(), first);
            }
            ASSERT_TRUE(encode_tile_batch(std::move(batch->tiles), small, scratch, 1));
        }
    }
    EXPECT_EQ(small.buffers.size(), 0u);
}

TEST(FrameOutput, LongDirtyListsMergeWhenDenseOrLong) {
    struct Case {
        const char* what;
        std::vector<Rect> rects;
        std::size_t tiles;
    };
    std::vector<Rect> corners = {{0, 0, 1, 1},           {999, 0, 1000, 1}, {0, 999, 1, 1000},
                                 {999, 999, 1000, 1000}, {500, 0, 501, 1},  {0, 500, 1, 501}};
    std::vector<Rect> seventeen;
    for (std::uint16_t i = 0; i < 17; ++i)
        seventeen.push_back(
            {static_cast<std::uint16_t>(i * 50), 0, static_cast<std::uint16_t>(i * 50 + 1), 1});
    seventeen.push_back({0, 999, 1000, 1000});
    std::vector<Rect> dense;
    for (std::uint16_t i = 0; i < 6; ++i)
        dense.push_back(
            {static_cast<std::uint16_t>(i * 10), 0, static_cast<std::uint16_t>(i * 10 + 8), 10});
    const std::vector<Case> cases = {
        {"six sparse", corners, 6}, {"more than sixteen", seventeen, 1}, {"six dense", dense, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.mapped(1, 1000, 1000);
        for (const auto& r : c.rects) f.dirty(1, r);
        f.r.on_end_frame(0);
        EXPECT_EQ(f.drain().size(), c.tiles);
    }
}

TEST(FrameOutput, TheRefreshSweepVisitsEveryTileInAboutTwoSeconds) {
    Fixture f;
    f.mapped(1, 1920, 1080);
    std::vector<Rect> seen;
    // 40 tiles, one every 50 ms.
    for (int i = 1; i <= 41; ++i) {
        *f.now = i * 50ms;
        f.r.on_end_frame(0);
        auto got = f.drain();
        ASSERT_EQ(got.size(), 1u) << i;
        seen.push_back(got[0]);
    }
    EXPECT_EQ(seen[0], (Rect{0, 0, 256, 256}));
    EXPECT_EQ(seen[7], (Rect{1792, 0, 1920, 256}));
    EXPECT_EQ(seen[8], (Rect{0, 256, 256, 512}));
    EXPECT_EQ(seen[39], (Rect{1792, 1024, 1920, 1080}));
    EXPECT_EQ(seen[40], seen[0]);
    // Earlier than the interval: nothing is due.
    *f.now += 10ms;
    f.r.on_end_frame(0);
    EXPECT_TRUE(f.drain().empty());

    // Two surfaces, ids 7 and 3: surface 3 first and completely, then 7, then 3 again.
    Fixture g;
    g.mapped(7, 256, 256, 1000, 0);
    g.mapped(3, 512, 256, 0, 0);
    std::vector<std::uint16_t> order;
    for (int i = 1; i <= 4; ++i) {
        *g.now = i * 1s;
        g.r.on_end_frame(0);
        g.drain();
        order.push_back(std::get<0>(*g.r.refresh_cursor()));
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{3, 7, 3, 3}));

    // The widest surface still moves on to its next row.
    Fixture w;
    w.mapped(1, MAX_SURFACE_SIDE, 300);
    for (int i = 1; i <= 128; ++i) {
        *w.now = i * 1s;
        w.r.on_end_frame(0);
        w.drain();
    }
    EXPECT_EQ(*w.r.refresh_cursor(),
              (std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>{1, 0, 256}));
}

TEST(FrameOutput, AFullChannelDefersChangesAndReportsSustainedCongestion) {
    testing::LogCapture logs;
    Fixture f;
    f.mapped(1, 64, 64);
    auto frame = [&](std::uint16_t x) {
        f.dirty(1, {x, 0, static_cast<std::uint16_t>(x + 1), 1});
        f.r.on_end_frame(0);
    };
    for (std::uint16_t i = 0; i < 4; ++i) frame(i);
    EXPECT_EQ(f.parts.tiles.queued(), 4u);
    *f.now = 1s;
    frame(10);  // full: kept in the dirty list
    EXPECT_EQ(f.r.surfaces().at(1).dirty.size(), 1u);
    *f.now = 5900ms;
    frame(11);
    EXPECT_EQ(logs.count("EGFX backpressure: channel full for"), 0u);
    *f.now = 6s;
    frame(12);
    EXPECT_EQ(logs.count("EGFX backpressure: channel full for 5.0s (sustained), deferring drain "
                         "(D preserved), id: s1"),
              1u);
    *f.now = 10s;
    frame(13);
    EXPECT_EQ(logs.count("EGFX backpressure: channel full for"), 1u);
    *f.now = 11s;
    frame(14);
    EXPECT_EQ(logs.count("EGFX backpressure: channel full for"), 2u);

    // The receiver drains; the next frame sends every change kept meanwhile, at once.
    f.drain();
    *f.now = 12s;
    frame(15);
    auto batch = f.parts.tiles.try_recv();
    ASSERT_TRUE(batch);
    // x = 10..15 and the due refresh tile: dense enough to go as their bounding box.
    ASSERT_EQ(batch->tiles.size(), 1u);
    EXPECT_EQ(batch->tiles[0].width, 64);
    EXPECT_EQ(batch->tiles[0].height, 64);
    EXPECT_EQ(logs.count("EGFX backpressure cleared after 11.0s, id: s1"), 1u);

    // An episode of three seconds leaves no trace.
    for (std::uint16_t i = 0; i < 4; ++i) frame(i);
    frame(20);
    *f.now = 15s;
    f.drain();
    frame(21);
    EXPECT_EQ(logs.count("EGFX backpressure cleared after"), 1u);
}

TEST(FrameOutput, ResetGraphicsDuringCongestionDropsTheDeferredChanges) {
    Fixture f;
    f.mapped(1, 64, 64);
    for (std::uint16_t i = 0; i < 5; ++i) {
        f.dirty(1, {i, 0, static_cast<std::uint16_t>(i + 1), 1});
        f.r.on_end_frame(0);
    }
    f.r.on_reset_graphics(64, 64);
    EXPECT_TRUE(f.r.surfaces().at(1).dirty.empty());
    EXPECT_EQ(f.r.generation(), 1u);
    EXPECT_TRUE(f.parts.resets.try_recv());
    f.drain();
    f.dirty(1, {0, 0, 1, 1});
    f.r.on_end_frame(0);
    auto batch = f.parts.tiles.try_recv();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->generation, 1u);

    // A receiver that is gone ends every later output quietly.
    Fixture g;
    g.mapped(1, 8, 8);
    {
        auto gone = std::move(g.parts.tiles);
    }
    g.dirty(1, {0, 0, 1, 1});
    g.r.on_end_frame(0);
    EXPECT_EQ(g.r.surfaces().at(1).dirty.size(), 1u);
}

}  // namespace
}  // namespace tolvarin::rdp::egfx
