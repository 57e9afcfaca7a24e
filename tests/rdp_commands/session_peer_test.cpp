// rdp_start through the dispatcher with the in-process shell against real servers: xrdp
// (TLS) and FreeRDP's shadow server (network-level authentication). Every wait is bounded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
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
    // Starts a session; the fixture stops it and waits for its answer in any case, so that a
    // failed check never leaves a session running past the test.
    tolvarin::shell::testing::PendingCall start_session(const Json& arguments) {
        started.push_back(arguments["id"].get<std::string>());
        return app.start("rdp_start", arguments);
    }
    void TearDown() override {
        for (const auto& id : started) (void)app.call("rdp_stop", Json{{"id", id}});
        EXPECT_TRUE(app.wait_until([&] { return manager->sessions.empty(); }, 30s))
            << "a session outlived its test";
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
    std::vector<std::string> started;
};

// The sequence number that leads every frame batch (8 bytes, little-endian).
std::uint64_t batch_seq(const tolvarin::shell::testing::SentMessage& message) {
    const std::string bytes = message.bytes_as_string();
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
        seq |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return seq;
}

// Keeps the shared screen changing, so the server has pictures to send.
tolvarin::testing::ChildProcess screen_activity(const std::string& display) {
    tolvarin::testing::ChildOptions options;
    options.argv = {"/bin/sh", "-c", "while :; do xsetroot -solid red; xsetroot -solid blue; done"};
    options.env_overrides = {"DISPLAY=" + display};
    return tolvarin::testing::ChildProcess(std::move(options));
}

TEST_F(PeerRdpStart, XrdpSessionRunsUntilStopAndItsIdentifierCanBeStartedAgain) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto start = start_session(args(server.port(), "s1"));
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

// The transport argument through to a running session: an HTTP proxy (tinyproxy) and a SOCKS5
// proxy that wants a login (microsocks); the proxy's password stays out of every record.
TEST_F(PeerRdpStart, XrdpThroughEachProxy) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    tolvarin::testing::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.started()) << "tinyproxy (Debian package tinyproxy)";
    tolvarin::testing::Microsocks microsocks("alice", "w0nder-land");
    ASSERT_TRUE(microsocks.started()) << "microsocks (Debian package microsocks)";
    const std::pair<const char*, Json> routes[] = {
        {"tinyproxy",
         {{"type", "HttpProxy"}, {"data", {{"host", "127.0.0.1"}, {"port", tinyproxy.port()}}}}},
        {"microsocks",
         {{"type", "Socks5Proxy"},
          {"data",
           {{"host", "127.0.0.1"},
            {"port", microsocks.port()},
            {"user", "alice"},
            {"password", "w0nder-land"}}}}},
    };
    std::size_t round = 0;
    for (const auto& [name, transport] : routes) {
        SCOPED_TRACE(name);
        auto arguments = args(server.port(), name);
        arguments["transport"] = transport;
        auto start = start_session(arguments);
        ASSERT_TRUE(wait_size_event(++round)) << server.log_tail();
        EXPECT_EQ(app.call("rdp_stop", Json{{"id", name}}).text, "null");
        EXPECT_EQ(start.wait(30s).text, "null");
    }
    EXPECT_EQ(log.count("w0nder-land"), 0u);
}

// Two starts of one identifier at once: the one that comes second is refused (at registration,
// when both were connecting, its new connection dropped), and the other runs on.
TEST_F(PeerRdpStart, XrdpTwoStartsOfOneIdentifierLeaveOneSession) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto first = start_session(args(server.port(), "twin"));
    auto second = start_session(args(server.port(), "twin"));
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
    auto start = start_session(args(server.port(), "nla"));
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

// A session whose page is gone for good (reloaded after its web process died) ends as a stop
// ends it, and the page's next session under the same identifier runs.
TEST_F(PeerRdpStart, ShadowSessionEndsWhenItsPageIsGone) {
    tolvarin::testing::ShadowServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto first = start_session(args(server.port(), "gone"));
    ASSERT_TRUE(wait_size_event(1)) << server.log_tail();
    app.close_channel(frame_ch);
    auto answer = first.wait(30s);
    ASSERT_FALSE(answer.timed_out) << server.log_tail();
    EXPECT_EQ(answer.text, "null");
    EXPECT_TRUE(manager->sessions.empty());
    EXPECT_EQ(log.count("rdp `gone` page gone, stopping"), 1u);

    auto second = start_session(args(server.port(), "gone"));
    ASSERT_TRUE(wait_size_event(2)) << server.log_tail();
    EXPECT_FALSE(second.answered());
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "gone"}}).text, "null");
    EXPECT_EQ(second.wait(30s).text, "null");
}

// A page that stops acknowledging holds the graphics pipeline at four batches in flight; one
// acknowledgement lets the next through.
TEST_F(PeerRdpStart, ShadowBatchesStayWithinTheAcknowledgementWindow) {
    tolvarin::testing::ShadowServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto activity = screen_activity(server.display());
    ASSERT_TRUE(activity.started()) << activity.error() << " (Debian package x11-xserver-utils)";
    auto start = start_session(args(server.port(), "win"));
    ASSERT_TRUE(wait_size_event(1)) << server.log_tail();
    ASSERT_TRUE(app.wait_messages(frame_ch, 4, 30s))
        << "batches: " << app.messages(frame_ch).size();
    // While the four are unacknowledged the pipeline sends no more (unheld, the moving pattern
    // brings dozens in two seconds); only the unthrottled fast-path output, which shadow uses
    // now and then, may add a batch.
    (void)app.wait_messages(frame_ch, 8, 2s);
    auto sent = app.messages(frame_ch);
    EXPECT_LE(sent.size(), 6u);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(batch_seq(sent[i]), i + 1);
    // Acknowledging what arrived lets the pipeline go on.
    EXPECT_EQ(app.call("rdp_ack", Json{{"id", "win"}, {"seq", sent.size()}}).text, "null");
    ASSERT_TRUE(app.wait_messages(frame_ch, sent.size() + 1, 30s));
    EXPECT_EQ(batch_seq(app.messages(frame_ch).at(sent.size())), sent.size() + 1);
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "win"}}).text, "null");
    EXPECT_EQ(start.wait(30s).text, "null");
}

// xrdp's login screen reaches the page as numbered frame batches.
TEST_F(PeerRdpStart, XrdpLoginScreenArrivesAsBatches) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto start = start_session(args(server.port(), "screen"));
    ASSERT_TRUE(wait_size_event(1)) << server.log_tail();
    ASSERT_TRUE(app.wait_messages(frame_ch, 1, 30s)) << "no batch";
    std::uint64_t last = 0;
    for (const auto& message : app.messages(frame_ch)) {
        EXPECT_FALSE(message.is_json());
        EXPECT_GT(batch_seq(message), last);
        last = batch_seq(message);
    }
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "screen"}}).text, "null");
    EXPECT_EQ(start.wait(30s).text, "null");
}

// Keys typed through rdp_keyboard_input reach an xterm on the shadowed display, and the mouse
// moves its pointer.
TEST_F(PeerRdpStart, ShadowInputReachesTheSharedDisplay) {
    tolvarin::testing::ShadowServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    const auto typed = data.path() / "typed.txt";
    tolvarin::testing::ChildOptions xterm;
    xterm.argv = {
        "xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c", "cat > '" + typed.string() + "'"};
    xterm.env_overrides = {"DISPLAY=" + server.display()};
    tolvarin::testing::ChildProcess terminal(std::move(xterm));
    ASSERT_TRUE(terminal.started()) << terminal.error() << " (Debian package xterm)";
    const std::string on_display = "DISPLAY=" + server.display() + " ";
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] {
            return std::system(
                       (on_display + "xdotool search --class xterm >/dev/null 2>&1").c_str()) == 0;
        },
        20s, 50ms))
        << "no xterm window (Debian package xdotool)";

    auto start = start_session(args(server.port(), "keys"));
    ASSERT_TRUE(wait_size_event(1)) << server.log_tail();
    // Into the terminal, whose window takes the keys while the pointer is on it.
    auto moved =
        app.call("rdp_mouse_input",
                 Json{{"id", "keys"},
                      {"inputs", {{{"event", "Pointer"}, {"data", {{"x", 120}, {"y", 90}}}}}}});
    EXPECT_EQ(moved.text, "null");
    const auto pointer = [&] {
        std::string out;
        if (FILE* p = ::popen((on_display + "xdotool getmouselocation 2>/dev/null").c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p)) out = line;
            ::pclose(p);
        }
        return out;
    };
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return pointer().starts_with("x:120 y:90 "); },
                                              20s, 50ms))
        << pointer();
    // "hi" and Enter as set-1 scan codes.
    for (const int scancode : {0x23, 0x17, 0x1C}) {
        for (const bool pressed : {true, false}) {
            auto key = app.call("rdp_keyboard_input",
                                Json{{"id", "keys"}, {"scancode", scancode}, {"pressed", pressed}});
            EXPECT_EQ(key.text, "null");
        }
    }
    const auto content = [&] { return tolvarin::testing::read_file(typed); };
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return content() == "hi\n"; }, 20s, 50ms))
        << "typed: " << content();
    EXPECT_EQ(app.call("rdp_stop", Json{{"id", "keys"}}).text, "null");
    EXPECT_EQ(start.wait(30s).text, "null") << log.text();
}

}  // namespace
