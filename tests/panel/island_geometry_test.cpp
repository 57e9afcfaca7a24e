// The island's frame arithmetic: pixel rounding, the region of a shape, where the window goes,
// and the scan-line rectangles of the rounded region.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "panel/island_geometry.hpp"

namespace tolvarin::panel {
namespace {

using shell::PhysicalPosition;
using shell::PhysicalRect;
using shell::PhysicalSize;

TEST(IslandGeometry, PixelsRoundHalfAwayFromZeroAndSaturate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        std::int32_t pixels;
    } cases[] = {{0.5, 1},
                 {1.5, 2},
                 {-0.5, -1},
                 {-1.5, -2},
                 {2.4999, 2},
                 {60.0, 60},
                 {nan, 0},
                 {inf, 2147483647},
                 {-inf, -2147483648},
                 {3e10, 2147483647},
                 {-3e10, -2147483648}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(to_pixels(c.value), c.pixels);
    }
}

TEST(IslandGeometry, RegionOfAShape) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        double width, height, scale;
        IslandRegion region;
    } cases[] = {
        {"collapsed pill", 120, 40, 1, {180, 120, 40, 40}},
        {"card at 1.5", 300, 48, 1.5, {135, 450, 72, 66}},
        {"full card", 480, 400, 1, {0, 480, 400, 48}},
        {"card 360 x 200", 360, 200, 1, {60, 360, 200, 44}},
        {"too narrow and too low", 10, 5, 1, {180, 120, 40, 40}},
        {"too wide and too high", 900, 900, 1, {0, 480, 400, 48}},
        {"not numbers", nan, nan, 1, {180, 120, 40, 40}},
        {"pill at 1.25", 120, 40, 1.25, {225, 150, 50, 50}},
        {"corner limited by the height", 300, 40, 1, {90, 300, 40, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(island_region_rect(c.width, c.height, c.scale), c.region);
    }
}

TEST(IslandGeometry, ShapeFollowsTheRequest) {
    const struct {
        const char* name;
        std::optional<double> width, surface_width;
        double height;
        bool expanded;
        double shape_width, shape_height;
    } cases[] = {
        {"collapsed keeps 40 high", std::nullopt, std::nullopt, 300, false, 120, 40},
        {"expanded default width", std::nullopt, std::nullopt, 300, true, 480, 300},
        {"surface width wins", 300, 90, 200, true, 90, 200},
        {"width alone", 500, std::nullopt, 200, true, 500, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IslandShape s = island_shape(c.width, c.surface_width, c.height, c.expanded);
        EXPECT_EQ(s.width, c.shape_width);
        EXPECT_EQ(s.height, c.shape_height);
    }
    // Clamping happens in the region: 90 becomes 120, 600 becomes 480, 500 becomes 480.
    EXPECT_EQ(island_region_rect(90, 40, 1).width, 120);
    EXPECT_EQ(island_region_rect(600, 40, 1).width, 480);
    EXPECT_EQ(island_region_rect(500, 40, 1).width, 480);
}

TEST(IslandGeometry, Placement) {
    const PhysicalRect area{0, 0, 1920, 1040};
    const struct {
        const char* name;
        PhysicalRect work_area;
        double scale;
        std::optional<PhysicalPosition> anchor;
        IslandPlacement placement;
    } cases[] = {
        {"unanchored at 1", area, 1, std::nullopt, {{720, 8}, {480, 400}}},
        {"unanchored at 1.5", area, 1.5, std::nullopt, {{600, 12}, {720, 600}}},
        {"anchored at 1.25", area, 1.25, PhysicalPosition{1000, 50}, {{700, 50}, {600, 500}}},
        {"second monitor", {1920, 30, 1280, 994}, 1, std::nullopt, {{2320, 38}, {480, 400}}},
        {"anchor at the far edge saturates",
         area,
         1,
         PhysicalPosition{std::numeric_limits<int>::min(), 0},
         {{std::numeric_limits<int>::min(), 0}, {480, 400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_island(c.work_area, c.scale, c.anchor), c.placement);
    }
}

TEST(IslandGeometry, RoundedRegionAsRows) {
    // The pill: a stadium whose ends are half circles; every row is centred, the middle rows
    // are the full width, the first and last are the narrowest, top and bottom mirror.
    const IslandRegion pill{180, 120, 40, 40};
    const auto rows = region_rectangles(pill);
    ASSERT_FALSE(rows.empty());
    int covered = 0;
    int widest = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r.x - pill.left, pill.left + pill.width - (r.x + r.width)) << r.y;
        EXPECT_EQ(r.y, covered);
        covered += r.height;
        widest = std::max(widest, r.width);
    }
    EXPECT_EQ(covered, 40);
    EXPECT_EQ(widest, 120);
    EXPECT_LT(rows.front().width, 120 - 2 * 12);
    EXPECT_EQ(rows.front().width, rows.back().width);
    EXPECT_EQ(rows.front().x, rows.back().x);

    // Straight sides merge into one row: the 480 x 400 card has its corners and one middle.
    const auto card = region_rectangles({0, 480, 400, 48});
    const auto middle =
        std::ranges::find_if(card, [](const PhysicalRect& r) { return r.width == 480; });
    ASSERT_NE(middle, card.end());
    EXPECT_LE(middle->y, 24);
    EXPECT_GE(middle->y + middle->height, 400 - 24);
    EXPECT_EQ(std::ranges::count_if(card, [](const PhysicalRect& r) { return r.width == 480; }), 1);
    EXPECT_TRUE(region_rectangles({0, 0, 0, 0}).empty());
}

}  // namespace
}  // namespace tolvarin::panel
