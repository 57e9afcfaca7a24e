// The development-server switch and the content security policy of the GTK shell.
#include "shell/gtk/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace tolvarin::shell::gtk {
namespace {

using Json = nlohmann::json;

struct DevUrlCase {
    const char* text;
    const char* origin;  // null: refused
    const char* reason;  // part of the refusal text
};

TEST(DevUrl, OnlyLoopbackHttpOnPorts1420And1430IsAccepted) {
    const DevUrlCase cases[] = {
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", nullptr},
        {"http://localhost:1430/app/index.html?x=1", "http://localhost:1430", nullptr},
        {"http://[::1]:1420", "http://[::1]:1420", nullptr},
        {"http://127.0.0.1:1421/", nullptr, "port"},
        {"http://127.0.0.1/", nullptr, "port"},  // no explicit port
        {"http://127.0.0.1:80/", nullptr, "port"},
        {"https://127.0.0.1:1420/", nullptr, "scheme"},
        {"ws://127.0.0.1:1420/", nullptr, "scheme"},
        {"http://example.com:1420/", nullptr, "host"},
        {"http://127.0.0.1.example.com:1420/", nullptr, "host"},
        {"http://10.0.0.1:1420/", nullptr, "host"},
        {"http://user:pw@127.0.0.1:1420/", nullptr, "user"},
        {"javascript:alert(1)", nullptr, "scheme"},
        {"127.0.0.1:1420", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto server = parse_dev_url(c.text);
        if (c.origin) {
            ASSERT_TRUE(server) << c.text << ": " << server.error();
            EXPECT_EQ(server->origin, c.origin) << c.text;
            EXPECT_EQ(server->url, c.text);
        } else {
            ASSERT_FALSE(server) << c.text << " was accepted";
            EXPECT_NE(server.error().find(c.reason), std::string::npos)
                << c.text << ": " << server.error();
        }
    }
}

TEST(DevUrl, WindowsLoadTheServerOrTheEmbeddedAssets) {
    const WindowConfig main{.label = "main", .title = "Tolvarin", .url = "index.html"};
    const WindowConfig other{.label = "island", .title = "", .url = "island.html"};
    const DevServer dev{"http://127.0.0.1:1420/start", "http://127.0.0.1:1420"};
    EXPECT_EQ(resolve_window_url(main, dev), "http://127.0.0.1:1420/start");
    EXPECT_EQ(resolve_window_url(other, dev), "http://127.0.0.1:1420/island.html");
    EXPECT_EQ(resolve_window_url(main, std::nullopt), "tolvarin-asset://localhost/index.html");
}

TEST(DevUrl, TheMainWindowIsConfiguredAsTheProductAsks) {
    const AppConfig config = default_app_config();
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tolvarin");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(900, 600));
    EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(520, 504));
    EXPECT_EQ(config.identifier, "com.tolvarin-desktop.app");
}

// The sources of one directive of the policy, or nothing when it is absent.
std::optional<std::vector<std::string>> directive(const std::string& policy,
                                                  const std::string& name) {
    std::istringstream parts(policy);
    for (std::string part; std::getline(parts, part, ';');) {
        std::istringstream words(part);
        std::string first;
        words >> first;
        if (first != name) continue;
        std::vector<std::string> sources;
        for (std::string w; words >> w;) sources.push_back(w);
        return sources;
    }
    return std::nullopt;
}

TEST(ContentSecurityPolicy, ScriptsComeOnlyFromNamedSourcesAndNeverFromEval) {
    const std::string policy = content_security_policy();
    const auto scripts = directive(policy, "script-src");
    ASSERT_TRUE(scripts);
    for (const char* banned : {"http:", "https:", "'unsafe-eval'", "*"}) {
        EXPECT_EQ(std::ranges::count(*scripts, banned), 0) << banned;
    }
    for (const char* needed : {"'self'", "http://127.0.0.1:1420", "http://localhost:1430"}) {
        EXPECT_EQ(std::ranges::count(*scripts, needed), 1) << needed;
    }
    // Every named directive exists, and the pages can reach the shell's schemes.
    for (const char* name : {"default-src", "script-src", "style-src", "connect-src", "worker-src",
                             "child-src", "media-src"}) {
        EXPECT_TRUE(directive(policy, name)) << name;
    }
    const auto connect = directive(policy, "connect-src");
    EXPECT_EQ(std::ranges::count(*connect, "tolvarin-ipc:"), 1);
    EXPECT_EQ(std::ranges::count(*connect, "tolvarin-asset:"), 1);
}

TEST(WindowConfiguration, ThePagesFormIsReadAndWrittenBack) {
    const Json full = {{"label", "dynamic-island"},
                       {"url", "island.html"},
                       {"width", 480},
                       {"height", 400.5},
                       {"x", 10},
                       {"decorations", false},
                       {"transparent", true},
                       {"alwaysOnTop", true},
                       {"skipTaskbar", true},
                       {"visible", false},
                       {"additionalBrowserArgs", "--x"},
                       {"dataDirectory", nullptr},
                       {"unknown", "ignored"}};
    auto w = parse_window_config(full);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->label, "dynamic-island");
    EXPECT_EQ(w->height, 400);
    EXPECT_EQ(w->x, 10);
    EXPECT_FALSE(w->y);
    EXPECT_FALSE(w->decorations);
    EXPECT_TRUE(w->transparent && w->always_on_top && w->skip_taskbar);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->additional_browser_args, "--x");
    EXPECT_FALSE(w->data_directory);
    // Written back and read again, nothing changes.
    auto again = parse_window_config(window_config_json(*w));
    ASSERT_TRUE(again);
    EXPECT_EQ(window_config_json(*again), window_config_json(*w));
    // The main window's browser arguments are part of its configuration.
    const auto main = window_config_json(default_app_config().windows.front());
    EXPECT_TRUE(main["additionalBrowserArgs"].get<std::string>().ends_with(
        "--autoplay-policy=no-user-gesture-required"));
    EXPECT_EQ(main["dataDirectory"], nullptr);

    const struct {
        Json config;
        const char* error;
    } refused[] = {
        {Json::array(), "invalid window configuration: not an object"},
        {Json{{"url", "a.html"}}, "invalid window configuration: `label` must be given"},
        {Json{{"label", ""}}, "invalid window configuration: `label` must be a non-empty string"},
        {Json{{"label", "a"}, {"width", "wide"}},
         "invalid window configuration: `width` must be a number"},
        {Json{{"label", "a"}, {"decorations", 0}},
         "invalid window configuration: `decorations` must be a boolean"},
        {Json{{"label", "a"}, {"height", 1e9}},
         "invalid window configuration: `height` must be a number of pixels"},
        {Json{{"label", "a"}, {"width", 0}},
         "invalid window configuration: the size must be positive"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.config.dump());
        auto r = parse_window_config(c.config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace tolvarin::shell::gtk
