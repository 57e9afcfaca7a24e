// rdp_start through the dispatcher with the in-process shell against a real logged-in desktop
// session: xrdp, its session manager and a TigerVNC X server for the test account. Every wait
// is bounded.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rdp/mod/manager.hpp"
#include "rdp/mod/start_request.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_session.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;
using tolvarin::testing::XrdpSession;

class XrdpDesktop : public ::testing::Test {
  protected:
    XrdpDesktop() {
        (void)app.state().manage(manager);
        auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
        settings->data_dir = data.path();
        (void)app.state().manage(settings);
    }

    Json args(const XrdpSession& server, std::string id, int width = 1024, int height = 768) {
        frame_ch = app.new_channel_id();
        pointer_ch = app.new_channel_id();
        return Json{{"frameCh", CommandApp::channel_ref(frame_ch)},
                    {"pointerCh", CommandApp::channel_ref(pointer_ch)},
                    {"id", std::move(id)},
                    {"width", width},
                    {"height", height},
                    {"host", "127.0.0.1"},
                    {"port", server.port()},
                    {"username", server.user()},
                    {"password", server.password()}};
    }
    tolvarin::shell::testing::PendingCall start_session(const Json& arguments) {
        started.push_back(arguments["id"].get<std::string>());
        return app.start("rdp_start", arguments);
    }
    void TearDown() override {
        for (const auto& id : started) (void)app.call("rdp_stop", Json{{"id", id}});
        EXPECT_TRUE(app.wait_until([&] { return manager->sessions.empty(); }, 30s))
            << "a session outlived its test";
    }

    tolvarin::testing::LogCapture log;
    tolvarin::testing::TempDir data;
    CommandApp app;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
    std::uint32_t frame_ch = 0;
    std::uint32_t pointer_ch = 0;
    std::vector<std::string> started;
};

// "dimensions:    1024x768 pixels (...)" of xdpyinfo, as "1024x768".
std::string screen_size(const std::string& xdpyinfo) {
    std::smatch m;
    static const std::regex dimensions(R"(dimensions:\s+(\d+x\d+) pixels)");
    return std::regex_search(xdpyinfo, m, dimensions) ? m[1].str() : "";
}

TEST_F(XrdpDesktop, LogsOnToARealSessionOfTheClientsSize) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto start = start_session(args(server, "desk", 1280, 720));
    ASSERT_TRUE(app.wait_event("rdp:desktop-size", 1, 60s)) << server.log_tail();
    EXPECT_EQ(app.events_named("rdp:desktop-size").back().payload,
              R"({"id":"desk","width":1280,"height":720})");
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error();
    EXPECT_EQ(server.display().rfind(':', 0), 0u) << server.display();
    ASSERT_TRUE(app.wait_messages(frame_ch, 1, 30s)) << "no frame batch";

    auto info = server.run_in_session({"xdpyinfo"});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_EQ(screen_size(info.output), "1280x720") << info.output;
    // The session is the test user's own.
    auto who = server.run_in_session({"id", "-un"});
    EXPECT_EQ(who.output, server.user() + "\n");
    // A command past its limit is ended and reports no exit code.
    EXPECT_FALSE(server.run_in_session({"sleep", "30"}, 200ms).exit_code.has_value());

    EXPECT_FALSE(start.answered());
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "desk"}}).text, "null");
    auto answer = start.wait(30s);
    ASSERT_FALSE(answer.timed_out);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(log.count(server.password()), 0u);
}

// A resize of the real session: the layout makes xrdp resize the Xvnc desktop through RandR
// and reactivate; the command answers once the new size is active, and a request that waited
// behind the reactivation is superseded by a newer one. The timings are printed: from the
// command to its answer, and to the first frame batch after it (medians of 5).
TEST_F(XrdpDesktop, ResizeChangesTheSessionsDesktopAndAnswersOnceItIsActive) {
    XrdpSession server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto start = start_session(args(server, "r", 1024, 768));
    ASSERT_TRUE(app.wait_event("rdp:desktop-size", 1, 90s)) << server.log_tail();
    ASSERT_TRUE(server.wait_for_session(60s)) << server.error();
    ASSERT_TRUE(app.wait_messages(frame_ch, 1, 30s)) << "no frame batch";
    // The display control channel opens while the desktop starts: give the first request the
    // time the retries allow.
    const auto resize = [&](int width, int height) {
        return app.start("rdp_resize", Json{{"id", "r"}, {"width", width}, {"height", height}});
    };
    const auto size_now = [&] { return screen_size(server.run_in_session({"xdpyinfo"}).output); };

    auto first = resize(1280, 720).wait(60s);
    ASSERT_FALSE(first.timed_out);
    EXPECT_EQ(first.text, "null") << server.log_tail();
    const auto last_size = [&] { return app.events_named("rdp:desktop-size").back().payload; };
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return last_size() == R"({"id":"r","width":1280,"height":720})"; }, 20s))
        << last_size();
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return size_now() == "1280x720"; }, 20s));

    // Three at once (the commands reach the session in an order of their own): the first to
    // arrive goes out, the second waits behind its reactivation and is replaced by the third,
    // which runs after it and leaves the desktop at its size.
    const std::vector<std::pair<int, int>> sizes = {{1152, 864}, {1280, 800}, {1024, 640}};
    std::vector<tolvarin::shell::testing::PendingCall> calls;
    for (const auto& [w, h] : sizes) calls.push_back(resize(w, h));
    const std::string superseded =
        R"({"code":"internal-error","message":"Unknown error: resize superseded by newer request"})";
    std::vector<std::string> answers;
    for (auto& call : calls) answers.push_back(call.wait(60s).text);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "null"), 2);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), superseded), 1);
    const std::string final_size = size_now();
    bool final_is_answered = false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto text = std::to_string(sizes[i].first) + "x" + std::to_string(sizes[i].second);
        if (text == final_size) final_is_answered = answers[i] == "null";
    }
    EXPECT_TRUE(final_is_answered) << final_size;
    const auto x = final_size.find('x');
    EXPECT_EQ(last_size(), R"({"id":"r","width":)" + final_size.substr(0, x) + R"(,"height":)" +
                               final_size.substr(x + 1) + "}");

    std::vector<double> to_answer, to_batch;
    for (int i = 0; i < 5; ++i) {
        const int width = i % 2 ? 1024 : 1280;
        const int height = i % 2 ? 640 : 720;
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = resize(width, height).wait(60s);
        const auto t1 = std::chrono::steady_clock::now();
        ASSERT_EQ(answer.text, "null");
        ASSERT_TRUE(app.wait_messages(frame_ch, app.messages(frame_ch).size() + 1, 30s));
        const auto t2 = std::chrono::steady_clock::now();
        to_answer.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        to_batch.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    std::sort(to_answer.begin(), to_answer.end());
    std::sort(to_batch.begin(), to_batch.end());
    std::cout << "xrdp resize: median to answer " << to_answer[2]
              << " ms, to the first batch after it " << to_batch[2] << " ms\n"
              << log.line_with("matched inflight") << log.line_with("received DeactivateAll")
              << "\n";

    // The session's own account of the resizes, for the record.
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("rebuilt after reactivation") != std::string::npos ||
            line.find("rdp_resize") != std::string::npos ||
            line.find("ResetGraphics") != std::string::npos ||
            line.find("rdp resize") != std::string::npos)
            std::cout << line.substr(0, 200) << "\n";

    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "r"}}).text, "null");
    EXPECT_FALSE(start.wait(30s).timed_out);
}

}  // namespace
