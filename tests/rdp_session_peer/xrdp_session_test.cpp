// rdp_start through the dispatcher with the in-process shell against a real logged-in desktop
// session: xrdp, its session manager and a TigerVNC X server for the test account. Every wait
// is bounded.
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "rdp/mod/manager.hpp"
#include "rdp/mod/start_request.hpp"
#include "support/command_app.hpp"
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

}  // namespace
