#include "tray/tray.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "tray/close_guard.hpp"

namespace tolvarin::tray {
namespace {

using tolvarin::testing::CommandApp;

// Runs a gdbus command on another thread while this thread serves the item's bus callbacks.
std::string gdbus(const std::string& args) {
    auto result = std::async(std::launch::async, [args] {
        std::string out;
        FILE* p = ::popen(("gdbus " + args + " 2>&1").c_str(), "r");
        if (p == nullptr) return std::string("popen failed");
        char buf[4096];
        while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
        ::pclose(p);
        return out;
    });
    auto pump = [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    };
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pump();
    // The menu server reports an activation from an idle callback after it answered.
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < settle) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result.get();
}

struct TrayFixture : ::testing::Test {
    void SetUp() override {
        reset_close_guard_for_testing();
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "no session bus: run under dbus-run-session (package dbus)";
        auto built = build_tray(app, "Tolvarin");
        ASSERT_TRUE(built) << built.error();
        icon = *built;
        ASSERT_FALSE(icon->bus_name().empty());
    }
    std::string item_call(const std::string& what) {
        return gdbus("call --session --dest " + icon->bus_name() + " --object-path " + what);
    }
    // The menu server's id of the entry labelled `label`, read from the layout a host sees.
    int menu_id(const std::string& label) {
        auto layout =
            item_call("/MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[\"label\"]'");
        std::smatch m;
        std::regex entry("\\((\\d+), \\{'label': <'" + label + "'>\\}");
        if (!std::regex_search(layout, m, entry)) return -1;
        return std::stoi(m[1]);
    }
    // Clicks a menu entry the way a tray host does: a dbusmenu "clicked" event on its id.
    std::string click_menu(int id) {
        return item_call("/MenuBar --method com.canonical.dbusmenu.Event " + std::to_string(id) +
                         " clicked '<int32 0>' 0");
    }

    CommandApp app;
    std::shared_ptr<TrayIcon> icon;
};

TEST_F(TrayFixture, ItemShowsNameTooltipAndMenu) {
    auto tooltip = item_call(
        "/StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
        "org.kde.StatusNotifierItem ToolTip");
    EXPECT_NE(tooltip.find("'Tolvarin'"), std::string::npos) << tooltip;
    auto title = item_call(
        "/StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
        "org.kde.StatusNotifierItem Title");
    EXPECT_NE(title.find("'Tolvarin'"), std::string::npos) << title;
    auto layout =
        item_call("/MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[\"label\"]'");
    auto show = layout.find("显示窗口");
    auto quit = layout.find("退出 Tolvarin");
    ASSERT_NE(show, std::string::npos) << layout;
    ASSERT_NE(quit, std::string::npos) << layout;
    EXPECT_LT(show, quit);
}

TEST_F(TrayFixture, ActivationShowsMainAndQuitAsksThePage) {
    item_call("/StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0");
    auto rec = app.test_window("main")->record();
    EXPECT_EQ(rec.shown, 1);
    EXPECT_EQ(rec.focused, 1);

    const int show_id = menu_id("显示窗口");
    const int quit_id = menu_id("退出 Tolvarin");
    ASSERT_GT(show_id, 0);
    ASSERT_GT(quit_id, 0);
    // Quit with a live renderer and nothing blocking still asks the page.
    auto clicked = click_menu(quit_id);
    EXPECT_EQ(clicked, "()\n") << clicked << " show=" << show_id << " quit=" << quit_id;
    EXPECT_EQ(app.events_named("app-quit-requested").size(), 1U);
    EXPECT_FALSE(app.exit_code().has_value());
    click_menu(show_id);
    EXPECT_EQ(app.test_window("main")->record().shown, 3);
}

TEST(TrayMenu, QuitWithoutAWindowOrWithADeadRendererExits) {
    reset_close_guard_for_testing();
    {
        CommandApp app;
        app.test_window("main")->set_renderer_alive(false);
        on_menu_event(app, kQuitId);
        EXPECT_TRUE(app.wait_until([&] { return app.exit_code().has_value(); }));
        EXPECT_TRUE(app.events_named("app-quit-requested").empty());
    }
    {
        CommandApp app(CommandApp::Options{true, {}});
        on_menu_event(app, kQuitId);
        EXPECT_TRUE(app.wait_until([&] { return app.exit_code().has_value(); }));
    }
    {
        CommandApp app;
        on_menu_event(app, "something-else");
        EXPECT_FALSE(app.exit_code().has_value());
        EXPECT_TRUE(app.events().empty());
    }
}

}  // namespace
}  // namespace tolvarin::tray
