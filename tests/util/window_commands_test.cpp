#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/x11_keys.hpp"
#include "util/window/hex_color.hpp"

namespace tolvarin::util {
namespace {

using shell::Json;
using tolvarin::testing::CommandApp;

TEST(HexColor, Table) {
    struct Case {
        const char* text;
        bool ok;
        Rgba color;
        const char* error;
    };
    const Rgba white{0xFF, 0xFF, 0xFF, 0xFF};
    const char* length =
        "Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or "
        "#ffffffff";
    const Case cases[] = {
        {"#fff", true, white, ""},
        {"fff", true, white, ""},
        {"  #FFFFFF \t", true, white, ""},
        {"#ffffff80", true, {0xFF, 0xFF, 0xFF, 0x80}, ""},
        {"#1a2B3c", true, {0x1A, 0x2B, 0x3C, 0xFF}, ""},
        {"#abc", true, {0xAA, 0xBB, 0xCC, 0xFF}, ""},
        {"#ffff", false, {}, length},
        {"", false, {}, length},
        {"##fff", false, {}, length},
        {"#ggg", false, {}, "invalid digit found in string"},
        {"#12345g", false, {}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = parse_hex_color(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, c.color) << c.text;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(WindowCommands, ThemeAndShowActOnTheCallingWindow) {
    CommandApp app(CommandApp::Options{true, {"main", "dynamic-island"}});
    auto island = app.test_window("dynamic-island");
    auto main = app.test_window("main");

    EXPECT_EQ(app.call("window_show", Json::object(), "dynamic-island").text, "null");
    EXPECT_EQ(island->record().shown, 1);
    EXPECT_EQ(island->record().focused, 1);
    EXPECT_EQ(main->record().shown, 0);

    EXPECT_EQ(app.call("window_theme_set", Json{{"dark", true}}).text, "null");
    EXPECT_FALSE(main->record().background.has_value());
    EXPECT_EQ(
        app.call("window_theme_set", Json{{"dark", false}, {"background", " #ffffff80 "}}).text,
        "null");
    ASSERT_TRUE(main->record().background.has_value());
    EXPECT_EQ(main->record().background->a, 0x80);

    auto bad = app.call("window_theme_set", Json{{"dark", true}, {"background", "#ffff"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.json()["code"], "invalid-parameter");
    EXPECT_EQ(bad.json()["message"],
              "Invalid parameter: color: Invalid hex color length, must be either 3, 6 or 8, for "
              "example: #fff, #ffffff, or #ffffffff");

    auto missing = app.call("window_theme_set", Json{{"background", "#fff"}});
    EXPECT_EQ(
        missing.string(),
        "invalid args `dark` for command `window_theme_set`: command window_theme_set missing "
        "required key dark");

    auto detached = app.call("window_show", Json::object(), std::nullopt);
    EXPECT_EQ(detached.string(), "current webview is not a WebviewWindow");
}

TEST(WindowCommands, SnapOverlayLeavesNoKeyHeld) {
    if (std::getenv("DISPLAY") == nullptr) {
        FAIL() << "no DISPLAY: run under xvfb-run (package xvfb)";
    }
    CommandApp app;
    auto answer = app.call("window_snap_overlay", Json::object());
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");

    auto held = testing::keys_held_on_display();
    ASSERT_TRUE(held.has_value()) << "cannot open the display";
    EXPECT_EQ(*held, "") << "keys still down after the command";
}

}  // namespace
}  // namespace tolvarin::util
