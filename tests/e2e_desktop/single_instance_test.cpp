// Later launches of the real executable while one runs: each hands its arguments to the
// running instance and ends with 0 at once; the running one turns a `pty --cwd` directory into
// `open-path` (and the pending path) and a lone product link into the deep-link event.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_desktop/desktop_session.hpp"

namespace tolvarin::e2e_desktop {
namespace {

struct LaterLaunch {
    const char* what;
    std::vector<std::string> args;
    // The event the running instance must emit for it, or null for none.
    Json expected_event;
};

TEST(SecondLaunch, HandsOverToTheRunningInstanceAndEndsAtOnce) {
    DesktopSession session;
    ASSERT_EQ(session.problem(), "");
    const fs::path project = session.root() / "project";
    // A vertical bar is a separator of nothing: the directory arrives whole.
    const fs::path barred = session.root() / "left|right";
    fs::create_directories(project);
    fs::create_directories(barred);
    std::ofstream(project / "note.txt") << "x";

    auto first = session.launch({});
    ASSERT_TRUE(first->started()) << first->error();
    ASSERT_TRUE(session.wait_ready(60s)) << session.diagnostics(*first);

    const std::vector<LaterLaunch> launches = {
        {"a directory",
         {"pty", "--cwd", project.string()},
         Json{{"event", "open-path"}, {"payload", {{"path", project.string()}}}}},
        {"a file names its directory",
         {"pty", "--cwd", (project / "note.txt").string()},
         Json{{"event", "open-path"}, {"payload", {{"path", project.string()}}}}},
        {"a relative directory is refused", {"pty", "--cwd", "relative/dir"}, Json()},
        {"a missing directory is refused",
         {"pty", "--cwd", (session.root() / "nope").string()},
         Json()},
        {"a lone product link",
         {"tolvarin://open/x"},
         Json{{"event", "deep-link://new-url"}, {"payload", Json::array({"tolvarin://open/x"})}}},
        {"a link with a further argument is not a deep link",
         {"tolvarin://open/y", "more"},
         Json()},
        {"a plain launch only focuses", {}, Json()},
        {"a directory with a vertical bar",
         {"pty", "--cwd", barred.string()},
         Json{{"event", "open-path"}, {"payload", {{"path", barred.string()}}}}},
    };
    std::vector<Json> expected;
    int index = 0;
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.what);
        const auto started = std::chrono::steady_clock::now();
        auto later = session.launch(launch.args, "later-" + std::to_string(index++));
        ASSERT_TRUE(later->started()) << later->error();
        const auto code = later->wait_exit(15s);
        ASSERT_TRUE(code.has_value())
            << "the later launch did not end" << session.diagnostics(*later);
        EXPECT_EQ(*code, 0) << later->output();
        // It ends before building any window, so well before a window could show.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        if (!launch.expected_event.is_null()) {
            expected.push_back(launch.expected_event);
            // Wait for it here, so that an event a refused launch should not have caused
            // shows up out of place below.
            const std::string name = launch.expected_event["event"];
            const auto count = static_cast<std::size_t>(
                std::ranges::count_if(expected, [&](const Json& e) { return e["event"] == name; }));
            ASSERT_TRUE(session.wait_events(name, count, 15s)) << session.diagnostics(*first);
        }
    }
    std::this_thread::sleep_for(500ms);  // room for a stray late event
    std::vector<Json> seen;
    for (const Json& e : session.events())
        seen.push_back(Json{{"event", e["event"]}, {"payload", e["payload"]}});
    EXPECT_EQ(Json(seen), Json(expected));

    const std::string log = session.log();
    EXPECT_NE(
        log.find("open::dispatch failed: Invalid parameter: path must be absolute: relative/dir"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("path does not exist: " + (session.root() / "nope").string()),
              std::string::npos)
        << log;
    // Only the first instance ever started the application: one start banner.
    std::size_t banners = 0;
    for (std::size_t at = 0; (at = log.find("tolvarin-desktop start", at)) != std::string::npos;
         ++at)
        ++banners;
    EXPECT_EQ(banners, 1u) << log;

    // The last directory handed over waits for the page once; then nothing waits.
    const auto pending = session.invoke("open_path_pending");
    ASSERT_TRUE(pending) << session.diagnostics(*first);
    EXPECT_EQ((*pending)["value"], barred.string()) << pending->dump();
    const auto again = session.invoke("open_path_pending");
    ASSERT_TRUE(again) << session.diagnostics(*first);
    EXPECT_TRUE((*again)["value"].is_null()) << again->dump();
    EXPECT_TRUE(first->running()) << session.diagnostics(*first);
    first->stop(15s);
    EXPECT_EQ(first->wait_exit(0ms), 0) << session.diagnostics(*first);
}

}  // namespace
}  // namespace tolvarin::e2e_desktop
