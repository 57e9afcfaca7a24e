// The island controller through the dispatcher, as the pages use it: building the window,
// the page's init and resize events with the frame-ready answers, the window events that let
// the island follow the main window, and the preparation's retries.
#include <chrono>

#include <gtest/gtest.h>

#include "panel/island_state.hpp"
#include "panel/island_window.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"

namespace tolvarin::panel {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalRect;
using shell::PhysicalSize;
using shell::WindowEventKind;
using tolvarin::testing::CommandApp;

const Monitor kScreen{"screen", {0, 0, 1920, 1040}, 1.0};
const Json kOptions = {{"url", "island.html"}, {"width", 480},        {"height", 400},
                       {"decorations", false}, {"transparent", true}, {"alwaysOnTop", true}};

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

class IslandController : public ::testing::Test {
  protected:
    IslandController() {
        app_.test_window("main")->set_monitor(std::optional<Monitor>(kScreen));
        app_.set_primary_monitor(std::optional<Monitor>(kScreen));
        install_island_controller(app_);
    }

    // Builds the island from "main" and answers null.
    std::shared_ptr<shell::testing::TestWindow> open_island() {
        const auto answer = app_.call("ensure_windows_dynamic_island", Json{{"options", kOptions}});
        EXPECT_EQ(answer.text, "null");
        return app_.test_window("dynamic-island");
    }

    // Sends a page event and waits until the main thread has handled it.
    void page_event(std::string_view event, const std::string& text) {
        app_.page_emit_text(event, text);
        app_.pump();
    }

    std::vector<Json> frame_ready() const {
        std::vector<Json> out;
        for (const auto& e : app_.events_named("tolvarin-dynamic-island-windows-frame-ready")) {
            out.push_back(Json::parse(e.payload));
        }
        return out;
    }

    IslandFrameState state() {
        auto s = app_.try_state<DynamicIslandState>();
        std::lock_guard lock(s->frame->mutex);
        return s->frame->state;
    }

    testing::LogCapture log_;
    CommandApp app_;
};

TEST_F(IslandController, EnsureBuildsTheIslandInTheMainWindowsEnvironment) {
    Json main = *app_.configured_window("main");
    main["additionalBrowserArgs"] = "--autoplay-policy=no-user-gesture-required";
    app_.set_configured_window("main", main);
    Json options = kOptions;
    options["label"] = "other";
    options["dataDirectory"] = "/tmp/elsewhere";
    options["scrollBarStyle"] = "fluentOverlay";

    const auto answer = app_.call("ensure_windows_dynamic_island", Json{{"options", options}});
    EXPECT_EQ(answer.text, "null");
    const auto builds = app_.builds();
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].config["label"], "dynamic-island");
    EXPECT_EQ(builds[0].config["dataDirectory"], nullptr);
    EXPECT_EQ(builds[0].config["additionalBrowserArgs"], main["additionalBrowserArgs"]);
    EXPECT_EQ(builds[0].config["scrollBarStyle"], "default");
    EXPECT_EQ(builds[0].config["url"], "island.html");
    EXPECT_EQ(builds[0].init_script, island_error_script());

    auto island = app_.test_window("dynamic-island");
    ASSERT_TRUE(island);
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{720, 8}));
    EXPECT_EQ(bounds(island->record().shape), (PhysicalRect{180, 0, 120, 40}));
    EXPECT_EQ(log_.count("[dynamic-island] native controller installed"), 1u);
    EXPECT_EQ(log_.count("custom_browser_args=true custom_data_directory=false"), 1u);
    EXPECT_EQ(log_.count("[dynamic-island] native window creation dispatched, checking readiness"),
              1u);
    EXPECT_EQ(log_.count("[dynamic-island] native frame prepared reset=false position=Ok("), 1u);
    EXPECT_EQ(log_.count("[dynamic-island] native window created and ready"), 1u);

    // A second call changes nothing.
    const auto shapes = island->record().shapes;
    EXPECT_EQ(app_.call("ensure_windows_dynamic_island", Json{{"options", kOptions}}).text, "null");
    EXPECT_EQ(app_.builds().size(), 1u);
    EXPECT_EQ(island->record().shapes, shapes);
    EXPECT_EQ(log_.count("[dynamic-island] native window already exists"), 1u);
    // No command records of the table's kind.
    EXPECT_EQ(log_.count("=>ensure_windows_dynamic_island"), 0u);
}

TEST_F(IslandController, EnsureRefusals) {
    app_.add_window("dynamic-island");
    const auto from_island =
        app_.call("ensure_windows_dynamic_island", Json{{"options", kOptions}}, "dynamic-island");
    EXPECT_FALSE(from_island.ok);
    EXPECT_EQ(from_island.string(), "only the main window may create the Windows island");
    app_.test_window("dynamic-island")->close();

    app_.set_build_failure("invalid window configuration: `width` must be a number");
    auto failed = app_.call("ensure_windows_dynamic_island", Json{{"options", kOptions}});
    EXPECT_EQ(failed.string(), "invalid window configuration: `width` must be a number");
    EXPECT_EQ(log_.count("[dynamic-island] native window creation failed: invalid window "
                         "configuration: `width` must be a number"),
              1u);

    app_.set_configured_window("main", std::nullopt);
    failed = app_.call("ensure_windows_dynamic_island", Json{{"options", kOptions}});
    EXPECT_EQ(failed.string(), "main window configuration unavailable");

    failed = app_.call("ensure_windows_dynamic_island", Json{{"options", 3}});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(
        failed.string().starts_with("invalid args `options` for command "
                                    "`ensure_windows_dynamic_island`"))
        << failed.text;

    app_.add_window("settings");
    const auto other =
        app_.call("prepare_windows_dynamic_island_frame", Json{{"reset", true}}, "settings");
    EXPECT_EQ(other.string(), "Windows island frame request from an unexpected window");
    EXPECT_EQ(app_.builds().size(), 1u);  // only the refused build reached the shell
}

TEST(IslandWithoutController, PreparingAnswersThatItIsNotInstalled) {
    CommandApp app;
    const auto answer = app.call("prepare_windows_dynamic_island_frame", Json{{"reset", false}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.string(), "Windows island controller not installed");
}

TEST_F(IslandController, PrepareWithoutAnIslandRetriesForAboutFiveSeconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer =
        app_.call("prepare_windows_dynamic_island_frame", Json{{"reset", false}}, "main", 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.string(), "dynamic island window unavailable");
    EXPECT_GE(took, 99 * 50ms);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(log_.count("[dynamic-island] native frame requested reset=false"), 1u);
    EXPECT_EQ(log_.count("[dynamic-island] native window not ready, retrying: Err(\"dynamic "
                         "island window unavailable\")"),
              1u);
    EXPECT_EQ(log_.count("[dynamic-island] native frame failed: dynamic island window unavailable"),
              1u);
}

TEST_F(IslandController, ResizeEvents) {
    auto island = open_island();
    ASSERT_TRUE(island);
    const struct {
        const char* name;
        std::string payload;
        bool applies;
        PhysicalRect shape;
        std::optional<std::string> request_id;
    } cases[] = {
        {"card",
         R"({"expanded":true,"height":200,"width":360,"requestId":"r1"})",
         true,
         {60, 0, 360, 200},
         "r1"},
        {"array form", R"([true, 120.5, null, 300, "r2"])", true, {90, 0, 300, 121}, "r2"},
        {"collapsed ignores the height",
         R"({"expanded":false,"height":200})",
         true,
         {180, 0, 120, 40},
         std::nullopt},
        {"no height", R"({"expanded":true,"requestId":"r3"})", false, {}, std::nullopt},
        {"a key twice",
         R"({"expanded":true,"height":200,"height":300,"requestId":"r4"})",
         false,
         {},
         std::nullopt},
        {"not JSON", "{", false, {}, std::nullopt},
        {"height as text",
         R"({"expanded":true,"height":"200","requestId":"r5"})",
         false,
         {},
         std::nullopt},
        {"other keys ignored",
         R"({"expanded":true,"height":48,"width":300,"x":1})",
         true,
         {90, 0, 300, 48},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = frame_ready().size();
        const auto shapes = island->record().shapes;
        page_event("tolvarin-dynamic-island-resize", c.payload);
        const auto events = frame_ready();
        if (!c.applies) {
            EXPECT_EQ(events.size(), before);
            EXPECT_EQ(island->record().shapes, shapes);
            continue;
        }
        EXPECT_EQ(bounds(island->record().shape), c.shape);
        ASSERT_EQ(events.size(), before + (c.request_id ? 1 : 0));
        if (c.request_id) {
            EXPECT_EQ(events.back(), (Json{{"requestId", *c.request_id}, {"error", nullptr}}));
        }
    }
    // The same shape again leaves the region alone.
    const auto shapes = island->record().shapes;
    page_event("tolvarin-dynamic-island-resize", R"({"expanded":true,"height":48,"width":300})");
    EXPECT_EQ(island->record().shapes, shapes);
}

TEST_F(IslandController, InitEvents) {
    auto island = open_island();
    ASSERT_TRUE(island);
    page_event("tolvarin-dynamic-island-resize", R"({"expanded":true,"height":200,"width":360})");
    for (const char* empty : {"null", "{}", "not json", R"({"reset":true,"reset":true})"}) {
        SCOPED_TRACE(empty);
        const auto shapes = island->record().shapes;
        page_event("tolvarin-dynamic-island-windows-init", empty);
        EXPECT_EQ(island->record().shapes, shapes + 1);  // applied again, still the card
        EXPECT_EQ(bounds(island->record().shape), (PhysicalRect{60, 0, 360, 200}));
    }
    EXPECT_TRUE(frame_ready().empty());
    page_event("tolvarin-dynamic-island-windows-init", R"({"requestId":"a","reset":true})");
    EXPECT_EQ(bounds(island->record().shape), (PhysicalRect{180, 0, 120, 40}));
    ASSERT_EQ(frame_ready().size(), 1u);
    EXPECT_EQ(frame_ready()[0], (Json{{"requestId", "a"}, {"error", nullptr}}));
    page_event("tolvarin-dynamic-island-windows-init", R"(["b", false])");
    ASSERT_EQ(frame_ready().size(), 2u);
    EXPECT_EQ(frame_ready()[1]["requestId"], "b");

    // A failed frame: the warning, and the error for the request.
    island->set_monitor(std::optional<Monitor>());
    app_.test_window("main")->set_monitor(std::optional<Monitor>());
    app_.set_primary_monitor(std::optional<Monitor>());
    page_event("tolvarin-dynamic-island-windows-init", R"({"requestId":"c"})");
    ASSERT_EQ(frame_ready().size(), 3u);
    EXPECT_EQ(frame_ready()[2],
              (Json{{"requestId", "c"}, {"error", "dynamic island monitor unavailable"}}));
    EXPECT_EQ(log_.count("failed to prepare Windows dynamic island frame: dynamic island monitor "
                         "unavailable"),
              1u);
}

TEST_F(IslandController, FollowsTheMainWindowUntilTheUserMovesIt) {
    auto island = open_island();
    ASSERT_TRUE(island);
    auto main = app_.test_window("main");
    // The guard's own move, reported back, is not the user's.
    island->fire_moved({720, 8});
    EXPECT_FALSE(state().anchor);

    // The main window goes to another monitor: moves, focus gains and scale changes follow it.
    main->set_monitor(std::optional<Monitor>(Monitor{"right", {1920, 0, 1280, 1000}, 1}));
    main->fire_moved({2000, 100});
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{2320, 8}));
    main->set_monitor(std::optional<Monitor>(kScreen));
    main->fire(WindowEventKind::Unfocused);
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{2320, 8}));
    main->fire(WindowEventKind::Focused);
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{720, 8}));

    // The user drags it: it stays there, and resizes keep its top centre.
    island->fire_moved({700, 300});
    EXPECT_EQ(state().anchor, (PhysicalPosition{940, 300}));
    EXPECT_FALSE(state().last_position);
    const auto moves = island->record().moves;
    main->fire_moved({10, 10});
    main->fire(WindowEventKind::Resized);
    main->fire(WindowEventKind::Focused);
    EXPECT_EQ(island->record().moves, moves);
    page_event("tolvarin-dynamic-island-resize", R"({"expanded":true,"height":200,"width":360})");
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{700, 300}));
    // A reset does not move it either.
    EXPECT_EQ(app_.call("prepare_windows_dynamic_island_frame", Json{{"reset", true}}).text,
              "null");
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{700, 300}));
    EXPECT_EQ(bounds(island->record().shape), (PhysicalRect{180, 0, 120, 40}));
}

TEST_F(IslandController, ScaleChangeReappliesAfterTheEvent) {
    auto island = open_island();
    ASSERT_TRUE(island);
    island->fire_moved({100, 100});  // anchored: the island's own monitor counts
    island->set_monitor(std::optional<Monitor>(Monitor{"hi", {0, 0, 1920, 1040}, 1.5}));
    shell::WindowEvent scale{WindowEventKind::ScaleFactorChanged, nullptr};
    scale.scale_factor = 1.5;
    island->fire(scale);
    EXPECT_EQ(island->outer_size(), (PhysicalSize{480, 400}));  // not yet: after the event
    app_.pump();
    EXPECT_EQ(island->outer_size(), (PhysicalSize{720, 600}));
    EXPECT_EQ(island->outer_position(), (PhysicalPosition{340 - 360, 100}));
}

TEST_F(IslandController, AReopenedIslandStillFollowsDrags) {
    auto first = open_island();
    ASSERT_TRUE(first);
    first->close();
    auto second = open_island();
    ASSERT_TRUE(second);
    ASSERT_NE(first, second);
    second->fire_moved({700, 300});
    EXPECT_EQ(state().anchor, (PhysicalPosition{940, 300}));
}

}  // namespace
}  // namespace tolvarin::panel
