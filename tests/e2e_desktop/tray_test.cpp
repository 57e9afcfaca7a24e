// The real executable's tray item as a desktop's tray sees it on a private session bus: it
// registers with the watcher (also one that appears after the start), carries the product's
// name and a two-entry menu, a left click (Activate) or "show" brings the minimised window
// back, and "quit" asks the page.
#include <gtest/gtest.h>

#include <functional>

#include "e2e_desktop/desktop_session.hpp"
#include "e2e_desktop/fake_watcher.hpp"

namespace tolvarin::e2e_desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

struct MenuEntry {
    int id;
    std::string label;
};

// The top level of the item's menu, from its layout.
std::vector<MenuEntry> menu_entries(GVariant* layout_reply) {
    std::vector<MenuEntry> entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
        const gchar* label = nullptr;
        g_variant_lookup(props, "label", "&s", &label);
        entries.push_back({id, label != nullptr ? label : ""});
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    return entries;
}

std::string string_property(GVariant* all, const char* name) {
    const gchar* value = nullptr;
    GVariant* dict = g_variant_get_child_value(all, 0);
    std::string out =
        g_variant_lookup(dict, name, "&s", &value) && value != nullptr ? value : "<absent>";
    g_variant_unref(dict);
    return out;
}

TEST(Tray, TheItemReachesTheTrayAndBringsTheWindowBack) {
    DesktopSession session({.window_manager = true});
    ASSERT_EQ(session.problem(), "");
    auto app = session.launch({});
    ASSERT_TRUE(app->started()) << app->error();
    ASSERT_TRUE(session.wait_ready(60s)) << session.diagnostics(*app);
    std::optional<XWindowId> window;
    ASSERT_TRUE(
        eventually([&] { return (window = managed_window_of(app->pid())).has_value(); }, 15s))
        << session.diagnostics(*app);

    // No tray yet: a warning, and the application runs on.
    ASSERT_TRUE(eventually(
        [&] { return session.log().find("[Tray] no tray host") != std::string::npos; }, 10s))
        << session.diagnostics(*app);
    ASSERT_TRUE(app->running());

    // A tray that appears later gets the item.
    FakeWatcher watcher(session.bus_address());
    ASSERT_EQ(watcher.problem(), "");
    const auto item = watcher.wait_item(15s);
    ASSERT_TRUE(item) << "no item registered" << session.diagnostics(*app);
    EXPECT_EQ(*item, "org.kde.StatusNotifierItem-" + std::to_string(app->pid()) + "-1");

    const auto props = watcher.call(*item, kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                                    g_variant_new("(s)", kItemInterface));
    ASSERT_TRUE(props->value) << props->error;
    EXPECT_EQ(string_property(props->value, "Title"), "Tolvarin");
    EXPECT_EQ(string_property(props->value, "Status"), "Active");
    {
        GVariant* dict = g_variant_get_child_value(props->value, 0);
        const gchar* menu = nullptr;
        EXPECT_TRUE(g_variant_lookup(dict, "Menu", "&o", &menu));
        EXPECT_STREQ(menu, "/MenuBar");
        GVariant* tooltip = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
        ASSERT_NE(tooltip, nullptr);
        const gchar* title = nullptr;
        g_variant_get_child(tooltip, 2, "&s", &title);
        EXPECT_STREQ(title, "Tolvarin");
        g_variant_unref(tooltip);
        g_variant_unref(dict);
    }

    const char* no_props[] = {nullptr};
    const auto layout = watcher.call(*item, "/MenuBar", kMenuInterface, "GetLayout",
                                     g_variant_new("(ii^as)", 0, -1, no_props));
    ASSERT_TRUE(layout->value) << layout->error;
    const auto entries = menu_entries(layout->value);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "显示窗口");
    EXPECT_EQ(entries[1].label, "退出 Tolvarin");

    // Both ways back from a minimised window: a left click, and the menu's first entry.
    struct Way {
        const char* what;
        std::function<std::unique_ptr<FakeWatcher::Reply>()> run;
    };
    const std::vector<Way> ways = {
        {"left click",
         [&] {
             return watcher.call(*item, kItemPath, kItemInterface, "Activate",
                                 g_variant_new("(ii)", 0, 0));
         }},
        {"show entry",
         [&] {
             return watcher.call(
                 *item, "/MenuBar", kMenuInterface, "Event",
                 g_variant_new("(isvu)", entries[0].id, "clicked", g_variant_new_int32(0), 0u));
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        ASSERT_TRUE(minimise(*window));
        ASSERT_TRUE(eventually([&] { return wm_state(*window) == WmState::Iconic; }, 10s));
        const auto reply = way.run();
        ASSERT_TRUE(reply->value) << reply->error;
        EXPECT_TRUE(eventually([&] { return wm_state(*window) == WmState::Normal; }, 10s))
            << session.diagnostics(*app);
    }

    // Quit asks the page, with no blocking work reported, and the process stays.
    const auto quit =
        watcher.call(*item, "/MenuBar", kMenuInterface, "Event",
                     g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(quit->value) << quit->error;
    EXPECT_TRUE(session.wait_events("app-quit-requested", 1, 15s)) << session.diagnostics(*app);
    // Staying is the point: give a wrong exit the time to happen before checking it did not.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app->running()) << session.diagnostics(*app);

    app->stop(15s);
    EXPECT_EQ(app->wait_exit(0ms), 0) << session.diagnostics(*app);
}

}  // namespace
}  // namespace tolvarin::e2e_desktop
