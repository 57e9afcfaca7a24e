// The frame guard against the in-memory shell, whose windows count every native call: where
// the island goes, what it is clipped to, and that nothing is redone that is already in place.
#include <gtest/gtest.h>

#include "panel/island_frame.hpp"
#include "shell/testing/test_app.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::panel {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalRect;
using shell::PhysicalSize;
using shell::testing::TestApp;
using shell::testing::TestWindow;

const Monitor kScreen{"screen", {0, 0, 1920, 1040}, 1.0};

// The bounding box of a shape's rectangles.
PhysicalRect bounds(const std::vector<PhysicalRect>& rects) {
    if (rects.empty()) return {};
    int x0 = rects[0].x, y0 = rects[0].y, x1 = x0, y1 = y0;
    for (const auto& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

class IslandFrame : public ::testing::Test {
  protected:
    IslandFrame() : app_(TestApp::Options{{"main", "dynamic-island"}}) {
        main_ = app_.test_window("main");
        island_ = app_.test_window("dynamic-island");
        main_->set_monitor(std::optional<Monitor>(kScreen));
        island_->set_monitor(std::optional<Monitor>(kScreen));
    }

    std::expected<void, std::string> apply() { return island_frame_guard(app_, frame_); }
    IslandFrameState state() {
        std::lock_guard lock(frame_.mutex);
        return frame_.state;
    }

    TestApp app_;
    std::shared_ptr<TestWindow> main_;
    std::shared_ptr<TestWindow> island_;
    SharedIslandFrame frame_;
};

TEST_F(IslandFrame, PlacesTheWindowOnTheMainWindowsMonitor) {
    const struct {
        const char* name;
        Monitor main_monitor;
        Monitor island_monitor;
        std::optional<PhysicalPosition> anchor;
        PhysicalPosition position;
        PhysicalSize size;
        PhysicalRect shape;
    } cases[] = {
        {"scale 1", kScreen, kScreen, std::nullopt, {720, 8}, {480, 400}, {180, 0, 120, 40}},
        {"scale 1.5 on main's monitor",
         {"big", {0, 0, 1920, 1040}, 1.5},
         kScreen,
         std::nullopt,
         {600, 12},
         {720, 600},
         {270, 0, 180, 60}},
        {"anchored: the island's own monitor",
         kScreen,
         {"other", {0, 0, 1920, 1040}, 1.25},
         PhysicalPosition{1000, 50},
         {700, 50},
         {600, 500},
         {225, 0, 150, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        main_->set_monitor(std::optional<Monitor>(c.main_monitor));
        island_->set_monitor(std::optional<Monitor>(c.island_monitor));
        {
            std::lock_guard lock(frame_.mutex);
            frame_.state.anchor = c.anchor;
            frame_.state.last_region.reset();
        }
        ASSERT_TRUE(apply()) << apply().error();
        EXPECT_EQ(island_->outer_position(), c.position);
        EXPECT_EQ(island_->outer_size(), c.size);
        EXPECT_EQ(bounds(island_->record().shape), c.shape);
        EXPECT_EQ(state().last_position, c.position);
        EXPECT_FALSE(island_->decorated());
        EXPECT_FALSE(island_->resizable());
    }
}

TEST_F(IslandFrame, TheSameFrameTwiceMakesNoNativeCall) {
    ASSERT_TRUE(apply());
    const auto first = island_->record();
    EXPECT_EQ(first.frame_guards, 1);
    EXPECT_EQ(first.shapes, 1);
    ASSERT_TRUE(apply());
    const auto second = island_->record();
    EXPECT_EQ(second.moves, first.moves);
    EXPECT_EQ(second.resizes, first.resizes);
    EXPECT_EQ(second.shapes, first.shapes);
    EXPECT_EQ(second.frame_changes, first.frame_changes);
    EXPECT_EQ(second.frame_guards, 1);

    // Forgetting the region applies it again, and moves nothing.
    invalidate_island_frame(frame_, false);
    ASSERT_TRUE(apply());
    EXPECT_EQ(island_->record().shapes, first.shapes + 1);
    EXPECT_EQ(island_->record().moves, first.moves);

    // Only the position differs: a move, no resize.
    island_->fire_moved({5, 5});
    ASSERT_TRUE(apply());
    EXPECT_EQ(island_->record().moves, first.moves + 1);
    EXPECT_EQ(island_->record().resizes, first.resizes);
}

TEST_F(IslandFrame, KeepsTheFrameOff) {
    ASSERT_TRUE(apply());
    // Someone gives the island its frame back: the guard takes it off again.
    island_->set_decorated(true);
    island_->set_resizable(true);
    EXPECT_FALSE(island_->decorated());
    EXPECT_FALSE(island_->resizable());

    // A window system that keeps the frame fails the read-back.
    TestApp other(TestApp::Options{{"main", "dynamic-island"}});
    other.test_window("dynamic-island")->set_frame_refusal(true);
    SharedIslandFrame frame;
    auto r = island_frame_guard(other, frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to remove island native frame styles");
}

TEST_F(IslandFrame, ResetReturnsToThePillAndKeepsTheAnchor) {
    {
        std::lock_guard lock(frame_.mutex);
        frame_.state.expanded = true;
        frame_.state.height = 300;
        frame_.state.width = 360;
        frame_.state.surface_width = 400;
        frame_.state.anchor = PhysicalPosition{900, 100};
        frame_.state.last_region = IslandRegion{1, 2, 3, 4};
    }
    invalidate_island_frame(frame_, true);
    const auto s = state();
    EXPECT_FALSE(s.expanded);
    EXPECT_EQ(s.height, 40);
    EXPECT_EQ(s.width, 120);
    EXPECT_FALSE(s.surface_width);
    EXPECT_FALSE(s.last_region);
    EXPECT_EQ(s.anchor, (PhysicalPosition{900, 100}));
}

TEST_F(IslandFrame, Failures) {
    const std::string realise = "the window is not realised";
    // No island window.
    {
        TestApp bare;
        SharedIslandFrame frame;
        auto r = island_frame_guard(bare, frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "dynamic island window unavailable");
        EXPECT_TRUE(is_not_ready(r.error()));
    }
    // No handle either way: not ready.
    island_->set_native_handle(std::unexpected(realise));
    island_->set_webview_parent_handle(
        std::unexpected(std::string("ParentWindow returned null HWND")));
    auto r = apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "dynamic island HWND unavailable: testing=the window is not realised (\"the window "
              "is not realised\"); WebView2=ParentWindow returned null HWND");
    EXPECT_TRUE(is_not_ready(r.error()));
    EXPECT_EQ(island_->record().moves, 0);

    // No monitor anywhere.
    island_->set_native_handle(shell::NativeHandle{7});
    main_->set_monitor(std::unexpected(std::string("gone")));
    island_->set_monitor(std::optional<Monitor>());
    app_.set_primary_monitor(std::optional<Monitor>());
    r = apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "dynamic island monitor unavailable");
    EXPECT_FALSE(is_not_ready(r.error()));

    // Only the primary monitor: it is used.
    app_.set_primary_monitor(std::optional<Monitor>(Monitor{"p", {100, 0, 1000, 800}, 1}));
    ASSERT_TRUE(apply());
    EXPECT_EQ(island_->outer_position(), (PhysicalPosition{360, 8}));
}

TEST(IslandHandle, RecoveredThroughTheWebViewOnce) {
    testing::LogCapture log;
    ASSERT_TRUE(log.installed());
    TestApp app(TestApp::Options{{"main", "dynamic-island"}});
    auto island = app.test_window("dynamic-island");
    island->set_native_handle(std::unexpected(std::string("not realised")));
    island->set_webview_parent_handle(shell::NativeHandle{42});
    SharedIslandFrame frame;
    EXPECT_EQ(find_island_hwnd(app, *island), shell::NativeHandle{42});
    ASSERT_TRUE(island_frame_guard(app, frame));
    EXPECT_EQ(log.count("[dynamic-island] HWND recovered via WebView2 ParentWindow; testing error: "
                        "not realised (\"not realised\")"),
              1u);
}

}  // namespace
}  // namespace tolvarin::panel
