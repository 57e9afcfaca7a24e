// SSH terminals through the real dispatcher against a private OpenSSH sshd: the ready marker,
// input, resize, environment, the acknowledgement window, stop and restart, and the end of
// the output.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "asciinema_player.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "term/core/ready_marker.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::term {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

struct SshTerminalFixture {
    explicit SshTerminalFixture(std::vector<std::string> sshd_config = {"AcceptEnv TOLV_TEST_*"},
                                std::string log_level = "VERBOSE")
        : sshd({.sshd = {.config = std::move(sshd_config), .log_level = std::move(log_level)}}) {
        (void)app.state().manage(manager);
        (void)app.state().manage(terminals);
    }

    Json args(const std::string& id, std::uint32_t ch, Json extra = Json::object()) const {
        Json a{{"id", id},
               {"addr", "127.0.0.1:" + std::to_string(sshd.port())},
               {"user", sshd.user()},
               {"keypath", sshd.key_path().string()},
               {"rows", 24},
               {"cols", 80},
               {"ch", CommandApp::channel_ref(ch)}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    bool wait_output(std::uint32_t ch, std::string_view needle,
                     std::chrono::milliseconds limit = 20s) {
        return app.wait_output(ch, needle, limit);
    }
    shell::testing::Answer input(const std::string& id, std::string_view text) {
        auto body = CommandApp::raw_body(text, "TermId", id);
        return app.call("ssh_input", std::move(body));
    }
    // Acknowledges everything received so far.
    void ack_all(const std::string& id, std::uint32_t ch, std::size_t& acked) {
        const std::size_t now = app.bytes_sent(ch).size();
        if (now == acked) return;
        (void)app.call("ssh_ack", Json{{"id", id}, {"ack", now - acked}});
        acked = now;
    }

    tolvarin::testing::SshLogin sshd;
    CommandApp app;
    std::shared_ptr<conn::SshManager> manager = std::make_shared<conn::SshManager>();
    std::shared_ptr<term::ssh::SshTerminalManager> terminals =
        std::make_shared<term::ssh::SshTerminalManager>();
};

TEST(SshTerminal, ShellGetsMarkerFirstThenFollowsInputResizeAndEnv) {
    tolvarin::testing::LogCapture log;
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start(
        "ssh_start",
        f.args("t1", ch, {{"envs", {{"TOLV_TEST_A", "hello"}, {"NOT_ACCEPTED_X", "1"}}}}));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s)) << start.wait(1ms).text;
    EXPECT_EQ(f.app.messages(ch).front().bytes_as_string(), ready_marker("t1"));

    ASSERT_TRUE(f.input("t1", "stty size; echo \"A=$TOLV_TEST_A\" END$((6*7))\n").ok);
    ASSERT_TRUE(f.wait_output(ch, "END42"));
    EXPECT_NE(f.app.bytes_sent(ch).find("24 80"), std::string::npos) << f.app.bytes_sent(ch);
    EXPECT_NE(f.app.bytes_sent(ch).find("A=hello"), std::string::npos);

    auto resized = f.app.call("ssh_resize", Json{{"id", "t1"}, {"rows", 40}, {"cols", 100}});
    ASSERT_TRUE(resized.ok) << resized.text;
    ASSERT_TRUE(f.input("t1", "stty size; echo R$((1+1))\n").ok);
    ASSERT_TRUE(f.wait_output(ch, "R2"));
    EXPECT_NE(f.app.bytes_sent(ch).find("40 100"), std::string::npos) << f.app.bytes_sent(ch);

    auto delay = f.app.call("ssh_delay", Json{{"id", "t1"}});
    ASSERT_TRUE(delay.ok) << delay.text;
    EXPECT_TRUE(delay.json().is_number_unsigned());

    ASSERT_TRUE(f.input("t1", "exit\n").ok);
    auto ended = start.wait(20s);
    ASSERT_TRUE(ended.ok) << ended.text;
    EXPECT_EQ(ended.text, "null");
    // The refused variable is a warning; the command text never reaches the log.
    EXPECT_EQ(log.count("ssh set_env `NOT_ACCEPTED_X` send failed:"), 1u) << log.text();
    EXPECT_EQ(log.count("ssh set_env `TOLV_TEST_A`"), 0u);
    EXPECT_EQ(log.count("ssh channel `t1` open success"), 1u);
    EXPECT_EQ(log.count("ssh channel `t1` process ended"), 1u);
    EXPECT_EQ(log.count("=>ssh_start, id: \"t1\""), 1u) << log.text();
    EXPECT_EQ(log.count("size: (24, 80), cmd_len: None, request_shell: false"), 1u);
    // The id is free again.
    EXPECT_FALSE(f.input("t1", "x").ok);
}

TEST(SshTerminal, CommandRunsOrIsTypedIntoTheShell) {
    tolvarin::testing::LogCapture log;
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    struct Case {
        const char* name;
        Json extra;
        const char* expect;
        bool shell_stays;
    };
    const Case cases[] = {
        {"exec", {{"cmd", "echo X$((3+4))"}}, "X7", false},
        {"typed", {{"cmd", "echo T$((2+3))"}, {"requestShell", true}}, "T5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ch = f.app.new_channel_id();
        const std::string id = std::string("c-") + c.name;
        auto start = f.app.start("ssh_start", f.args(id, ch, c.extra));
        ASSERT_TRUE(f.wait_output(ch, c.expect)) << start.wait(1ms).text;
        if (c.shell_stays) {
            EXPECT_FALSE(start.answered());
            ASSERT_TRUE(f.input(id, "exit\n").ok);
        }
        auto ended = start.wait(20s);
        ASSERT_TRUE(ended.ok) << ended.text;
    }
    // Only the length of a command is logged.
    EXPECT_EQ(log.count("cmd_len: Some(14)"), 2u) << log.text();
    EXPECT_EQ(log.count("echo X"), 0u);
}

TEST(SshTerminal, UnknownIdsAndTakenIdsAreRefused) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("ssh_start", f.args("dup", ch));
    ASSERT_TRUE(f.app.wait_messages(ch, 1, 20s));
    auto second = f.app.call("ssh_start", f.args("dup", f.app.new_channel_id()), "main", 20s);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.json()["message"], "Resource already exists: ssh channel `dup`");
    for (const char* cmd : {"ssh_ack", "ssh_delay", "ssh_stop"}) {
        Json a{{"id", "never"}};
        if (std::string_view(cmd) == "ssh_ack") a["ack"] = 1;
        auto answer = f.app.call(cmd, a);
        EXPECT_FALSE(answer.ok) << cmd;
        EXPECT_EQ(answer.json()["message"], "Resource not found: ssh channel `never`") << cmd;
    }
    auto typed = f.input("never", "x");
    EXPECT_EQ(typed.json()["message"], "Resource not found: ssh channel `never`");
    // The running terminal is untouched.
    ASSERT_TRUE(f.input("dup", "echo S$((5+5))\n").ok);
    EXPECT_TRUE(f.wait_output(ch, "S10"));
    ASSERT_TRUE(f.app.call("ssh_stop", Json{{"id", "dup"}}).ok);
    EXPECT_TRUE(start.wait(20s).ok);
}

TEST(SshTerminal, PermitTtyNoFailsTheStartWithThePtyStep) {
    SshTerminalFixture f({"PermitTTY no"});
    ASSERT_TRUE(f.sshd.started());
    auto answer = f.app.call("ssh_start", f.args("np", f.app.new_channel_id()), "main", 20s);
    ASSERT_FALSE(answer.ok);
    const std::string message = answer.json()["message"];
    EXPECT_TRUE(message.starts_with("Unknown error: init shell session: request pty failed: "))
        << message;
    // The reservation was released.
    auto again = f.app.call("ssh_start", f.args("np", f.app.new_channel_id()), "main", 20s);
    EXPECT_NE(again.json()["message"], "Resource already exists: ssh channel `np`");
}

TEST(SshTerminal, StopDuringSetUpTakesTheReservationAway) {
    // The server logs each environment request; thousands of them hold the start between its
    // reservation and the point where the terminal is stored, long enough for a stop.
    SshTerminalFixture f({}, "DEBUG1");
    ASSERT_TRUE(f.sshd.started());
    Json envs = Json::object();
    for (int i = 0; i < 3000; ++i) envs["TOLV_SETUP_" + std::to_string(i)] = "v";
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("ssh_start", f.args("setup", ch, {{"envs", envs}}));
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] { return f.sshd.log().find("request env") != std::string::npos; }, 20s,
        std::chrono::milliseconds(2)));
    // Reserved but empty: the stop finds nothing to stop, yet its removal takes the slot.
    auto stopped = f.app.call("ssh_stop", Json{{"id", "setup"}});
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.json()["message"], "Resource not found: ssh channel `setup`");
    auto ended = start.wait(60s);
    ASSERT_FALSE(ended.ok) << ended.text;
    EXPECT_EQ(ended.json()["message"], "Resource not found: ssh channel `setup`: slot removed");
    EXPECT_EQ(f.app.messages(ch).size(), 0u);
    // The id is free again.
    const auto ch2 = f.app.new_channel_id();
    auto again = f.app.start("ssh_start", f.args("setup", ch2));
    ASSERT_TRUE(f.app.wait_messages(ch2, 1, 20s)) << again.wait(1ms).text;
    ASSERT_TRUE(f.input("setup", "exit\n").ok);
    EXPECT_TRUE(again.wait(20s).ok);
}

TEST(SshTerminal, StallAtTheWindowIsFreedByStop) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    const auto ch = f.app.new_channel_id();
    auto start = f.app.start("ssh_start",
                             f.args("big", ch, {{"cmd", "head -c 40000000 /dev/zero | base64"}}));
    // Nothing is acknowledged: the output stops near the window and stays there.
    ASSERT_TRUE(f.app.wait_until([&] { return f.app.bytes_sent(ch).size() >= 10'485'760; }, 30s));
    const std::size_t at_stall = f.app.bytes_sent(ch).size();
    EXPECT_FALSE(f.app.wait_until([&] { return f.app.bytes_sent(ch).size() > at_stall; }, 500ms));
    EXPECT_LE(at_stall, 10'485'760u + 69'631u);
    EXPECT_FALSE(start.answered());
    auto stopped = f.app.call("ssh_stop", Json{{"id", "big"}});
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, "null");
    auto ended = start.wait(20s);
    ASSERT_TRUE(ended.ok) << ended.text;
    EXPECT_EQ(ended.text, "null");
}

// A terminal whose page is gone (the shell closes the page's channels) closes its channel as a
// stop would: the call ends, the id is free, and the remote shell ends; another page's
// terminal goes on.
TEST(SshTerminal, APageThatIsGoneEndsItsTerminalOnly) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    const auto gone = f.app.new_channel_id();
    const auto kept = f.app.new_channel_id();
    auto first = f.app.start("ssh_start", f.args("g1", gone));
    auto second = f.app.start("ssh_start", f.args("k1", kept));
    ASSERT_TRUE(f.app.wait_messages(gone, 1, 20s)) << first.wait(1ms).text;
    ASSERT_TRUE(f.app.wait_messages(kept, 1, 20s)) << second.wait(1ms).text;
    ASSERT_TRUE(f.input("g1", "echo PID=$$; echo UP$((1+1))\n").ok);
    ASSERT_TRUE(f.wait_output(gone, "UP2"));
    const std::string out = f.app.bytes_sent(gone);
    std::smatch said;  // the shell's answer, not the echo of the typed line
    ASSERT_TRUE(std::regex_search(out, said, std::regex("PID=([0-9]+)"))) << out;
    const pid_t remote_shell = static_cast<pid_t>(std::stol(said[1].str()));

    f.app.close_channel(gone);
    const auto ended = first.wait(20s);
    EXPECT_TRUE(ended.ok) << ended.text;
    EXPECT_EQ(f.input("g1", "x").json()["code"], "not-found");
    // The server ends the shell when its channel closes (sshd runs on this machine).
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return ::kill(remote_shell, 0) != 0 && errno == ESRCH; }, 20s));

    ASSERT_TRUE(f.input("k1", "echo STILL$((2+2))\n").ok);
    EXPECT_TRUE(f.wait_output(kept, "STILL4"));
    ASSERT_TRUE(f.app.call("ssh_stop", Json{{"id", "k1"}}).ok);
    EXPECT_TRUE(second.wait(20s).ok);
}

TEST(SshTerminal, StopThenRestartWithOneIdLeavesTheNewTerminalRunning) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    const auto ch1 = f.app.new_channel_id();
    auto first = f.app.start("ssh_start", f.args("same", ch1));
    ASSERT_TRUE(f.app.wait_messages(ch1, 1, 20s));
    ASSERT_TRUE(f.app.call("ssh_stop", Json{{"id", "same"}}).ok);
    const auto ch2 = f.app.new_channel_id();
    auto second = f.app.start("ssh_start", f.args("same", ch2));
    ASSERT_TRUE(f.app.wait_messages(ch2, 1, 20s)) << second.wait(1ms).text;
    ASSERT_TRUE(first.wait(20s).ok);
    // The old session's end left the new entry alone.
    ASSERT_TRUE(f.input("same", "echo N$((4+4))\n").ok);
    EXPECT_TRUE(f.wait_output(ch2, "N8"));
    EXPECT_FALSE(second.answered());
    ASSERT_TRUE(f.input("same", "exit\n").ok);
    EXPECT_TRUE(second.wait(20s).ok);
}

TEST(SshTerminal, ConcurrentInputsNeverInterleaveAndTheSessionIsRecorded) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    tolvarin::testing::TempDir dir;
    const auto file = dir.path() / "in";
    const auto cast = dir.path() / "session.cast";
    constexpr std::size_t kEach = 300'000;
    const auto ch = f.app.new_channel_id();
    // Raw mode: the terminal passes every byte on as it is, however long the "line".
    const std::string cmd = "stty raw -echo; echo RAW$((0+1)); head -c " +
                            std::to_string(2 * kEach) + " > " + file.string() +
                            "; echo GOT$((1+2))";
    auto start =
        f.app.start("ssh_start", f.args("in", ch, {{"cmd", cmd}, {"record", cast.string()}}));
    ASSERT_TRUE(f.wait_output(ch, "RAW1")) << start.wait(1ms).text;
    const auto body = [](char c) {
        shell::RawBody b;
        b.bytes.assign(kEach, static_cast<std::byte>(c));
        b.headers.set("TermId", "in");
        return b;
    };
    auto a = f.app.start("ssh_input", body('a'));
    auto b = f.app.start("ssh_input", body('b'));
    ASSERT_TRUE(a.wait(20s).ok);
    ASSERT_TRUE(b.wait(20s).ok);
    ASSERT_TRUE(f.wait_output(ch, "GOT3"));
    ASSERT_TRUE(start.wait(20s).ok);
    const std::string got = tolvarin::testing::read_file(file);
    ASSERT_EQ(got.size(), 2 * kEach);
    // One call's bytes, then the other's: never mixed.
    EXPECT_TRUE(got == std::string(kEach, 'a') + std::string(kEach, 'b') ||
                got == std::string(kEach, 'b') + std::string(kEach, 'a'));
    // The recording names the terminal's size and holds the output.
    const std::string recorded = tolvarin::testing::read_file(cast);
    EXPECT_TRUE(recorded.starts_with("{\"version\":2,\"width\":80,\"height\":24,")) << recorded;
    EXPECT_NE(recorded.find("GOT3"), std::string::npos);
    auto [played, status] = testing::asciinema_cat(cast);
    EXPECT_EQ(status, 0);
    EXPECT_NE(played.find("GOT3"), std::string::npos) << played.substr(0, 200);
}

TEST(SshTerminal, KeystrokesSentWithoutWaitingArriveInTheOrderTyped) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    tolvarin::testing::TempDir dir;
    const auto file = dir.path() / "typed";
    constexpr std::size_t kKeys = 10'000;
    const auto ch = f.app.new_channel_id();
    const std::string cmd = "stty raw -echo; echo RAW$((0+1)); head -c " + std::to_string(kKeys) +
                            " > " + file.string() + "; echo GOT$((1+2))";
    auto start = f.app.start("ssh_start", f.args("keys", ch, {{"cmd", cmd}}));
    ASSERT_TRUE(f.wait_output(ch, "RAW1")) << start.wait(1ms).text;
    // Neighbours always differ, so that any two keys that swap places show.
    std::string typed(kKeys, '\0');
    for (std::size_t i = 0; i < kKeys; ++i) typed[i] = static_cast<char>('!' + i % 89);
    // One call per key, none waiting for the one before: a fast typist or key repeat.
    std::vector<shell::testing::PendingCall> keys;
    keys.reserve(kKeys);
    for (char c : typed)
        keys.push_back(f.app.start("ssh_input", CommandApp::raw_body({&c, 1}, "TermId", "keys")));
    for (const auto& key : keys) ASSERT_TRUE(key.wait(60s).ok);
    ASSERT_TRUE(f.wait_output(ch, "GOT3", 60s));
    ASSERT_TRUE(start.wait(20s).ok);
    const std::string got = tolvarin::testing::read_file(file);
    ASSERT_EQ(got.size(), kKeys);
    std::size_t moved = 0;
    for (std::size_t i = 0; i < kKeys; ++i) moved += got[i] != typed[i] ? 1 : 0;
    EXPECT_EQ(moved, 0u) << "keys out of place";
}

TEST(SshTerminal, LateAcknowledgementAndDisconnectAfterTheEndAreNoErrors) {
    tolvarin::testing::LogCapture log;
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    // The page's way: connect (a channel is parked under the id), then start on that id.
    auto connected = f.app.call(
        "ssh_connect",
        Json{{"host", "127.0.0.1"},
             {"port", f.sshd.port()},
             {"user", f.sshd.user()},
             {"auth", {{"type", "PrivateKey"}, {"data", {{"key", f.sshd.key().private_text}}}}},
             {"ch", CommandApp::channel_ref(f.app.new_channel_id())}},
        "main", 30s);
    ASSERT_TRUE(connected.ok) << connected.text;
    const std::string id = connected.json().get<std::string>();
    const auto ch = f.app.new_channel_id();
    auto ended = f.app.call("ssh_start",
                            Json{{"id", id},
                                 {"rows", 24},
                                 {"cols", 80},
                                 {"cmd", "echo E$((1+1))"},
                                 {"ch", CommandApp::channel_ref(ch)}},
                            "main", 30s);
    ASSERT_EQ(ended.text, "null");
    // What the page sends as it closes the tab: still answered, but not logged as faults.
    auto ack = f.app.call("ssh_ack", Json{{"id", id}, {"ack", 10}});
    EXPECT_EQ(ack.json()["code"], "not-found") << ack.text;
    auto disconnect = f.app.call("ssh_disconnect", Json{{"id", id}});
    EXPECT_EQ(disconnect.json()["code"], "not-found") << disconnect.text;
    EXPECT_EQ(log.count("ssh_ack failed"), 0u) << log.text();
    EXPECT_EQ(log.count("ssh_disconnect failed"), 0u);
    // A real failure of a small command is still an error record.
    EXPECT_FALSE(f.app.call("ssh_resize", Json{{"id", id}, {"rows", 1}, {"cols", 1}}).ok);
    EXPECT_NE(log.line_with("ssh_resize failed").find(" ERROR "), std::string::npos) << log.text();
}

TEST(SshTerminal, NoOutputIsLostWhenTheServerClosesWithOutputHeldBack) {
    SshTerminalFixture f;
    ASSERT_TRUE(f.sshd.started());
    tolvarin::testing::TempDir dir;
    const auto data = dir.path() / "data";
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::string bytes(8'250'000, '\0');
        random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(data, std::ios::binary) << bytes;
    }
    const auto ch = f.app.new_channel_id();
    const auto done = dir.path() / "done";
    const std::string cmd = "base64 " + data.string() + "; touch " + done.string() + "; exit";
    auto start =
        f.app.start("ssh_start", f.args("end", ch, {{"cmd", cmd}, {"requestShell", true}}));
    // Just over the window: acknowledgements are held back until the shell has written its
    // last byte and left, so the server closes the channel while the rest of the output still
    // waits in the connection's buffers. (Where those buffers are smaller, the shell cannot
    // finish first; the acknowledgements then start after a while all the same.)
    const auto held_until = std::chrono::steady_clock::now() + 10s;
    (void)tolvarin::testing::eventually(
        [&] {
            return std::filesystem::exists(done) || std::chrono::steady_clock::now() > held_until;
        },
        15s);
    EXPECT_FALSE(start.answered());
    std::size_t acked = 0;
    const bool resolved = f.app.wait_until(
        [&] {
            f.ack_all("end", ch, acked);
            return start.answered();
        },
        60s);
    ASSERT_TRUE(resolved);
    ASSERT_TRUE(start.wait(1s).ok);

    std::string expected;
    {
        std::string encoded;
        FILE* pipe = ::popen(("base64 " + data.string()).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) encoded.append(buf, n);
        ASSERT_EQ(::pclose(pipe), 0);
        for (char c : encoded) {
            if (c == '\n') expected += '\r';
            expected += c;
        }
    }
    const std::string out = f.app.bytes_sent(ch);
    const auto at = out.find(expected.substr(0, 76));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at, expected.size()), expected)
        << "received " << out.size() - at << " of " << expected.size();
}

}  // namespace
}  // namespace tolvarin::term
