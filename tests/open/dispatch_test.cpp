#include "open/dispatch.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "open/pending_path.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::open {
namespace {

using tolvarin::testing::CommandApp;

struct OpenFixture : ::testing::Test {
    void SetUp() override {
        (void)take_pending_open_path();
        std::filesystem::create_directory(dir.path() / "proj");
        std::ofstream(dir.path() / "proj" / "a.txt") << "x";
    }
    void TearDown() override { (void)take_pending_open_path(); }
    std::string path(const char* rel) const { return (dir.path() / rel).string(); }

    testing::TempDir dir;
};

TEST_F(OpenFixture, ValidationTable) {
    struct Case {
        std::string input;
        std::string result;  // the directory, or the error's display text
        bool ok;
    };
    const Case cases[] = {
        {path("proj"), path("proj"), true},
        {path("proj/a.txt"), path("proj"), true},  // a file stands for its directory
        {path("proj/"), path("proj/"), true},
        {"proj", "Invalid parameter: path must be absolute: proj", false},
        {"", "Invalid parameter: path must be absolute: ", false},
        {"...", "Invalid parameter: path must be absolute: ...", false},
        {path("nope"), "Invalid parameter: path does not exist: " + path("nope"), false},
        // POSIX names may end in dots: nothing is trimmed.
        {path("proj."), "Invalid parameter: path does not exist: " + path("proj."), false},
    };
    for (const auto& c : cases) {
        auto r = validate_open_dir(c.input);
        ASSERT_EQ(r.has_value(), c.ok) << c.input;
        EXPECT_EQ(r ? *r : r.error().to_string(), c.result) << c.input;
    }
}

TEST_F(OpenFixture, SecondLaunchWithADirectoryAnnouncesItAndRaisesMain) {
    CommandApp app;
    handle_second_instance(app, {"/usr/bin/tolvarin", "pty", "--cwd", path("proj/a.txt")}, "/");
    auto events = app.events_named("open-path");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(shell::Json::parse(events[0].payload), (shell::Json{{"path", path("proj")}}));
    auto rec = app.test_window("main")->record();
    EXPECT_EQ(rec.unminimized, 1);
    EXPECT_EQ(rec.shown, 1);
    EXPECT_EQ(rec.focused, 2);  // once on arrival, once after the event

    // The page collects it once; a second call answers null.
    EXPECT_EQ(app.call("open_path_pending", shell::Json::object()).text,
              shell::Json(path("proj")).dump());
    EXPECT_EQ(app.call("open_path_pending", shell::Json::object()).text, "null");
}

TEST_F(OpenFixture, OtherLaunchesOnlyFocus) {
    CommandApp app;
    handle_second_instance(app, {"/usr/bin/tolvarin"}, path("proj"));                 // plain
    handle_second_instance(app, {"/usr/bin/tolvarin", "pty", "--cwd", "proj"}, "/");  // relative
    handle_second_instance(app, {"/usr/bin/tolvarin", "tolvarin://open/x"}, "/");     // deep link
    handle_second_instance(app, {"/usr/bin/tolvarin", "tolvarin://open/x", "more"}, "/");
    handle_second_instance(app, {"/usr/bin/tolvarin", "TOLVARIN://open/Up"}, "/");  // normalised
    handle_second_instance(app, {"/usr/bin/tolvarin", "tolvarin://a b/"}, "/");     // not a URL
    EXPECT_TRUE(app.events_named("open-path").empty());
    auto links = app.events_named("deep-link://new-url");
    ASSERT_EQ(links.size(), 2U);
    EXPECT_EQ(links[0].payload, R"(["tolvarin://open/x"])");
    EXPECT_EQ(links[1].payload, R"(["tolvarin://open/Up"])");
    auto rec = app.test_window("main")->record();
    EXPECT_EQ(rec.focused, 6);
    EXPECT_EQ(rec.shown, 0);
    EXPECT_EQ(rec.unminimized, 0);
    // The later launch's working directory never becomes the pending path.
    EXPECT_EQ(take_pending_open_path(), std::nullopt);
}

TEST_F(OpenFixture, LaterDirectoryReplacesAnEarlierOne) {
    CommandApp app;
    handle_second_instance(app, {"t", "pty", "--cwd", path("proj")}, "/");
    handle_second_instance(app, {"t", "pty", "--cwd", dir.path().string()}, "/");
    EXPECT_EQ(app.call("open_path_pending", shell::Json::object()).text,
              shell::Json(dir.path().string()).dump());
    EXPECT_EQ(app.call("open_path_pending", shell::Json::object()).text, "null");
}

}  // namespace
}  // namespace tolvarin::open
