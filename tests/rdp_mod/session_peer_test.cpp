// rdp_start through the dispatcher with the in-process shell against real servers: xrdp
// (TLS) and FreeRDP's shadow server (network-level authentication). Every wait is bounded.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "rdp/mod/manager.hpp"
#include "rdp/mod/start_request.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/shadow_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_server.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;

class PeerRdpStart : public ::testing::Test {
  protected:
    PeerRdpStart() {
        (void)app.state().manage(manager);
        auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
        settings->data_dir = data.path();  // rdp_known_hosts of this test only
        (void)app.state().manage(settings);
    }

    Json args(std::uint16_t port, std::string id, std::string user = "tester",
              std::string password = "Sh4dow-pw") {
        frame_ch = app.new_channel_id();
        pointer_ch = app.new_channel_id();
        return Json{{"frameCh", CommandApp::channel_ref(frame_ch)},
                    {"pointerCh", CommandApp::channel_ref(pointer_ch)},
                    {"id", std::move(id)},
                    {"width", 1024},
                    {"height", 768},
                    {"host", "127.0.0.1"},
                    {"port", port},
                    {"username", std::move(user)},
                    {"password", std::move(password)}};
    }
    // Waits for the n-th desktop-size event, draining the main thread meanwhile.
    bool wait_size_event(std::size_t n) { return app.wait_event("rdp:desktop-size", n, 30s); }

    tolvarin::testing::LogCapture log;
    tolvarin::testing::TempDir data;
    CommandApp app;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
    std::uint32_t frame_ch = 0;
    std::uint32_t pointer_ch = 0;
};

TEST_F(PeerRdpStart, XrdpSessionRunsUntilStopAndItsIdentifierCanBeStartedAgain) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto start = app.start("rdp_start", args(server.port(), "s1"));
        ASSERT_TRUE(wait_size_event(static_cast<std::size_t>(round))) << server.log_tail();
        auto events = app.events_named("rdp:desktop-size");
        EXPECT_EQ(events.back().payload, R"({"id":"s1","width":1024,"height":768})");
        EXPECT_FALSE(start.answered());
        EXPECT_TRUE(manager->sessions.contains("s1"));

        // While it runs, its identifier is taken.
        auto again = app.call("rdp_start", args(server.port(), "s1"), "main", 30s);
        EXPECT_EQ(again.text,
                  R"({"code":"already-exists","message":"Resource already exists: rdp s1"})");
        auto ack = app.call("rdp_ack", Json{{"id", "s1"}, {"seq", 3}});
        EXPECT_EQ(ack.text, "null");

        auto stop = app.call("rdp_stop", Json{{"id", "s1"}});
        EXPECT_EQ(stop.text, "null");
        auto answer = start.wait(30s);
        ASSERT_FALSE(answer.timed_out);
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
        EXPECT_FALSE(manager->sessions.contains("s1")) << "removed before the answer";
        auto after = app.call("rdp_ack", Json{{"id", "s1"}, {"seq", 4}});
        EXPECT_EQ(after.text, R"({"code":"not-found","message":"Resource not found: rdp `s1`"})");
    }
    EXPECT_EQ(log.count("rdp:desktop-size emitted, id: s1, 1024x768"), 2u);
    EXPECT_EQ(log.count("rdp start process loop, id: s1"), 2u);
    EXPECT_EQ(log.count("rdp `s1` process end"), 2u);
    EXPECT_EQ(log.count("Sh4dow-pw"), 0u);
}

// Two starts of one identifier at once: the one that comes second is refused (at registration,
// when both were connecting, its new connection dropped), and the other runs on.
TEST_F(PeerRdpStart, XrdpTwoStartsOfOneIdentifierLeaveOneSession) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto first = app.start("rdp_start", args(server.port(), "twin"));
    auto second = app.start("rdp_start", args(server.port(), "twin"));
    ASSERT_TRUE(app.wait_until([&] { return first.answered() || second.answered(); }, 30s))
        << server.log_tail();
    auto& refused = first.answered() ? first : second;
    auto& running = first.answered() ? second : first;
    EXPECT_EQ(refused.wait(1s).text,
              R"({"code":"already-exists","message":"Resource already exists: rdp twin"})");
    ASSERT_TRUE(wait_size_event(1));
    EXPECT_FALSE(running.answered());
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "twin"}}).text, "null");
    auto answer = running.wait(30s);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(log.count("rdp_start failed: Resource already exists: rdp twin"), 1u);
}

TEST_F(PeerRdpStart, ShadowRefusesAWrongPasswordWithoutNamingIt) {
    tolvarin::testing::ShadowServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto answer =
        app.call("rdp_start", args(server.port(), "s1", "tester", "not-the-pw-42"), "main", 40s);
    ASSERT_FALSE(answer.timed_out);
    EXPECT_FALSE(answer.ok);
    auto error = answer.json();
    EXPECT_EQ(error["code"], "authentication") << answer.text;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(
        "Authentication failed: SEC_E_LOGON_DENIED: "))
        << answer.text;
    EXPECT_TRUE(manager->sessions.empty());
    EXPECT_EQ(log.count("rdp_start failed: Authentication failed: SEC_E_LOGON_DENIED: "), 1u)
        << log.text();
    EXPECT_EQ(log.count("not-the-pw-42"), 0u);
    EXPECT_EQ(answer.text.find("not-the-pw-42"), std::string::npos);
}

TEST_F(PeerRdpStart, ShadowSessionWithAuthenticationStartsAndStops) {
    tolvarin::testing::ShadowServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto start = app.start("rdp_start", args(server.port(), "nla"));
    ASSERT_TRUE(wait_size_event(1)) << server.log_tail();
    auto payload = Json::parse(app.events_named("rdp:desktop-size").back().payload);
    EXPECT_EQ(payload["id"], "nla");
    EXPECT_GT(payload["width"].get<int>(), 0);
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "nla"}}).text, "null");
    auto answer = start.wait(30s);
    ASSERT_FALSE(answer.timed_out) << server.log_tail();
    EXPECT_EQ(answer.text, "null");
    EXPECT_TRUE(manager->sessions.empty());
}

}  // namespace
