// ssh_connect and ssh_disconnect through the dispatcher against a real sshd, and the connect
// operation's error mapping against listeners that refuse or never speak.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/route/connect.hpp"
#include "conn/ssh/route/connection.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "conn/ssh_fixtures.hpp"
#include "core/runtime.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::conn::ssh {
namespace {

using shell::Json;
using tolvarin::testing::CommandApp;
using namespace std::chrono_literals;

// Reads from a descriptor until end of stream or `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit = 10s) {
    // The polling predicate does the reading, so bytes that arrive before the limit are returned
    // even when end of stream never comes. A caller that compares the whole string then sees the
    // partial text.
    std::string out;
    char buf[4096];
    (void)tolvarin::testing::eventually(
        [&] {
            // Each poll drains everything that is ready, so output longer than the 4096-byte
            // buffer takes several turns of this loop, not several 5 ms waits.
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                // Zero is end of stream and ends the polling. A negative result, which is also
                // what an empty socket gives under MSG_DONTWAIT, returns false so that the next
                // poll tries again.
                if (n <= 0) return n == 0;
                out.append(buf, static_cast<std::size_t>(n));
            }
        },
        limit, 5ms);
    return out;
}

// A listener that accepts and never sends a byte, until destroyed.
class SilentListener {
  public:
    SilentListener() {
        // Nothing in the class calls accept: the kernel completes the TCP handshake for clients in
        // the backlog, so they see an established connection followed by silence.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which makes bind choose a free one. The
        // getsockname call below reads that choice back, in network byte order.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Gives each test its own home, app and manager. Members are built in declaration order and
// destroyed in reverse, so the home exists before the app and outlasts it.
struct ConnectFixture : ::testing::Test {
    void SetUp() override {
        // The app's state and the fixture share one manager. That is how a test can send
        // ssh_connect through the dispatcher and then look up the answered id in raw_channels
        // directly.
        ASSERT_TRUE(app.state().manage(manager));
        // Each sshd is unknown to the fresh home, and accept-new takes its key without a question.
        // Under "ask" the connect would stop and wait for a reply on the channel.
        testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
        ch = app.new_channel_id();
    }

    // The arguments are taken by value, so the channel reference added here does not reach the
    // caller's object, which some tests copy and send again. The call blocks until the command
    // answers, for up to 60 seconds.
    shell::testing::Answer connect(Json args) {
        args["ch"] = CommandApp::channel_ref(ch);
        return app.call("ssh_connect", args, "main", 60s);
    }

    // Sends the text of the private key, not its path, and no phrase. A test with an encrypted key
    // that should log in has to build its own object.
    Json key_auth(const tolvarin::testing::UserKey& key) {
        return Json{{"type", "PrivateKey"}, {"data", {{"key", key.private_text}}}};
    }

    // Runs `command` on the parked channel of `id` and returns its output.
    std::string exec_parked(const std::string& id, const std::string& command) {
        // Taking removes the entry from the manager, so an id works here once. A later take or
        // ssh_disconnect with the same id would not find it.
        auto parked = manager->raw_channels.take(id);
        EXPECT_TRUE(parked.has_value());
        if (!parked) return {};
        // The local `parked` stays in scope until the function returns, which keeps the entry
        // alive while the output is read. Returning drops it, and the ProxyCommand test relies on
        // that to release the last user of a connection.
        auto channel = (*parked)->channel;
        // The coroutine runs on the runtime's threads while the test thread blocks in get(), so
        // this must not be called from one of those threads.
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                         channel->request_exec(command), boost::asio::use_future);
        auto r = fut.get();
        EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().to_string());
        return read_all(channel->data_fd());
    }

    testing::SshHome home;
    CommandApp app;
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
    std::uint32_t ch = 0;
};

TEST_F(ConnectFixture, PrivateKeysOfEachFormatLogInAndTheParkedChannelRunsCommands) {
    tolvarin::testing::Sshd sshd;
    ASSERT_TRUE(sshd.started());
    struct Case {
        const char* type;
        const char* format;
    };
    const Case cases[] = {
        {"ed25519", ""}, {"ecdsa", ""}, {"rsa", ""}, {"rsa", "PEM"}, {"ecdsa", "PKCS8"}};
    // Numbers the key files k0 to k4, so that the two rsa and two ecdsa cases do not write to the
    // same name.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.format);
        auto key = tolvarin::testing::make_user_key(sshd.dir(), "k" + std::to_string(n++), c.type,
                                                    "", c.format);
        sshd.authorize(key.public_line);
        // With reuse off, each key has to log in by itself. A shared connection would let the
        // later formats pass without being tried.
        auto answer = connect({{"host", "127.0.0.1"},
                               {"port", sshd.port()},
                               {"user", sshd.user()},
                               {"auth", key_auth(key)},
                               {"reuse", false}});
        ASSERT_TRUE(answer.ok) << answer.text;
        const std::string id = answer.json().get<std::string>();
        // The fixed 4 and the [89ab] position are the version and variant digits of a random UUID.
        // The id has to be a well-formed one, not just 36 characters.
        EXPECT_TRUE(std::regex_match(
            id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        // The remote shell has to do the sum: a server that merely echoed the command text back
        // would return "$((40+2))" and not 42.
        EXPECT_EQ(exec_parked(id, "echo hello-$((40+2))"), "hello-42\n");
    }
}

TEST_F(ConnectFixture, EncryptedKeyNeedsItsPhraseAndWrongKeysAreRefused) {
    tolvarin::testing::Sshd sshd;
    ASSERT_TRUE(sshd.started());
    auto good = tolvarin::testing::make_user_key(sshd.dir(), "good", "ed25519", "s3cret");
    auto stranger = tolvarin::testing::make_user_key(sshd.dir(), "stranger", "ed25519");
    // Only the first key is authorised. The second one decodes without trouble and is turned down
    // by the server, which keeps the two kinds of failure apart.
    sshd.authorize(good.public_line);
    // The attempts copy this base and differ only in their auth, so a different answer can only
    // come from the key or its phrase.
    const Json base = {
        {"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshd.user()}, {"reuse", false}};

    auto no_phrase = base;
    // The key is encrypted and no phrase is sent, so it fails while being decoded. The expected
    // code is therefore "key-decode" and not "authentication".
    no_phrase["auth"] = key_auth(good);
    auto a = connect(no_phrase);
    EXPECT_EQ(a.json()["code"], "key-decode") << a.text;

    auto with_phrase = base;
    with_phrase["auth"] = {{"type", "PrivateKey"},
                           {"data", {{"key", good.private_text}, {"phrase", "s3cret"}}}};
    auto b = connect(with_phrase);
    EXPECT_TRUE(b.ok) << b.text;

    auto wrong = base;
    wrong["auth"] = key_auth(stranger);
    auto c = connect(wrong);
    // This is an ASSERT because the next check reads the message as a string, which needs the
    // expected error object.
    ASSERT_EQ(c.json()["code"], "authentication") << c.text;
    // regex_match has to cover the whole message, so nothing may follow the id in backticks. The
    // class admits 36 hex digits and dashes without checking where the dashes fall.
    EXPECT_TRUE(std::regex_match(c.json()["message"].get<std::string>(),
                                 std::regex("Authentication failed: ssh `[0-9a-f-]{36}`")))
        << c.text;
}

TEST_F(ConnectFixture, ReuseSharesOneConnectionAndDisconnectReleasesEachEntryOnce) {
    tolvarin::testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    // No "reuse" is given here, so these calls run with the default, and the comparison of the two
    // connections below shows that the default shares.
    const Json args = {{"host", "127.0.0.1"},
                       {"port", sshd.port()},
                       {"user", sshd.user()},
                       {"auth", key_auth(key)}};
    auto first = connect(args);
    ASSERT_TRUE(first.ok) << first.text;
    auto second = connect(args);
    ASSERT_TRUE(second.ok) << second.text;
    auto fwd_args = args;
    // The third entry is opened with "forward" set, so that the release loop below covers this
    // kind of entry as well as a plain one.
    fwd_args["forward"] = true;
    auto third = connect(fwd_args);
    ASSERT_TRUE(third.ok) << third.text;

    // Both entries are taken out to compare the connections they hold. Only the first goes back,
    // since ssh_disconnect looks it up by id. The second stays with this test until it ends.
    auto p1 = manager->raw_channels.take(first.json().get<std::string>());
    auto p2 = manager->raw_channels.take(second.json().get<std::string>());
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ((*p1)->connection, (*p2)->connection) << "the second call reuses the live connection";
    EXPECT_TRUE(
        manager->raw_channels.insert(first.json().get<std::string>(), std::move(*p1)).has_value());

    // The second id is left out because its entry was taken above. For the other two, the first
    // call succeeds with a JSON null and the repeat gives not-found, so one release uses the id
    // up.
    for (const auto& id : {first.json().get<std::string>(), third.json().get<std::string>()}) {
        auto d = app.call("ssh_disconnect", {{"id", id}});
        EXPECT_TRUE(d.ok) << d.text;
        EXPECT_EQ(d.text, "null");
        auto again = app.call("ssh_disconnect", {{"id", id}});
        EXPECT_EQ(again.json()["code"], "not-found");
        EXPECT_EQ(again.json()["message"], "Resource not found: ssh connection `" + id + "`");
    }
}

TEST_F(ConnectFixture, RequestsThatFailValidationNameTheFirstBadField) {
    struct Case {
        Json args;
        const char* message;
    };
    // Apart from the field under test, each request is well formed. Text made only of spaces
    // counts as empty for the host, the user and the proxy command.
    const Case cases[] = {
        {{{"host", "  "}, {"user", "u"}}, "host must not be empty"},
        {{{"host", "h"}, {"user", " "}}, "user must not be empty"},
        {{{"host", "h\x01"}, {"user", "u"}}, "host must not contain control characters"},
        {{{"host", "h"},
          {"user", "u"},
          {"transport", {{"type", "ProxyCommand"}, {"data", {{"command", " "}}}}}},
         "proxy command must not be empty"},
        {{{"host", "h"},
          {"user", "u"},
          {"transport", {{"type", "ProxyJump"}, {"data", {{"jumps", Json::array()}}}}}},
         "ProxyJump jumps must not be empty"},
        {{{"host", "h"},
          {"user", "u"},
          {"transport", {{"type", "HttpProxy"}, {"data", {{"host", "p"}, {"port", 0}}}}}},
         "proxy port must not be 0"},
    };
    for (const auto& c : cases) {
        // The requests carry no auth and name hosts such as "h", so the expected answer has to
        // come from the checks on the request and not from a connection attempt.
        auto a = connect(c.args);
        EXPECT_EQ(a.json()["code"], "invalid-parameter") << a.text;
        EXPECT_EQ(a.json()["message"], std::string("Invalid parameter: ") + c.message);
    }
    Json jumps = Json::array();
    // Nine hops are one more than the limit of 8. Each hop is valid by itself, so the count is the
    // only thing left to refuse.
    for (int i = 0; i < 9; ++i) jumps.push_back({{"host", "j"}, {"user", "u"}});
    auto a = connect({{"host", "h"},
                      {"user", "u"},
                      {"transport", {{"type", "ProxyJump"}, {"data", {{"jumps", jumps}}}}}});
    EXPECT_EQ(a.json()["message"], "Invalid parameter: ProxyJump hops must not exceed 8");
}

TEST_F(ConnectFixture, TransportFailuresMapToTheirCodes) {
    SilentListener silent;
    // Nothing listens on this port, so the loopback connect is refused at once. The silent
    // listener accepts the connection instead, and only the first-byte limit can end that attempt.
    const auto refused_port = tolvarin::testing::free_port();
    struct Case {
        std::string host;
        std::uint16_t port;
        const char* code;
        const char* message_start;
    };
    // The ".invalid" domain is reserved and does not resolve, so the second case fails at the name
    // lookup, before a port matters. It gets the general "connect" code, while refusal and timeout
    // have codes of their own.
    const Case cases[] = {
        {"127.0.0.1", refused_port, "connect-refused", "Connection refused: ssh connect: "},
        {"no-such-host.invalid", 22, "connect", "Failed to connect: ssh connect: "},
        {"127.0.0.1", silent.port(), "connect-timeout",
         "Connection timed out: ssh connect: ssh: no data from transport within first-byte "
         "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The request is built by hand and run without the dispatcher, which lets the test cut the
        // first-byte limit to one second.
        ConnectRequest r;
        r.host = c.host;
        r.port = c.port;
        r.user = "u";
        r.channel = app.channel_for_page(ch);
        r.first_byte_limit = 1s;
        auto started = std::chrono::steady_clock::now();
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                         connect_route(std::move(r), *manager, nullptr),
                                         boost::asio::use_future);
        // Waiting with a limit before get() turns a connect that hangs into a failure after 20
        // seconds instead of a test that never returns.
        ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
        auto result = fut.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_TRUE(result.error().to_string().starts_with(c.message_start))
            << result.error().to_string();
        // The silent case needs its full second, and the 10-second bound leaves room for a slow
        // name lookup while still catching a limit that was not applied.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST_F(ConnectFixture, UnknownHostKeyIsAskedAndACancelEndsTheConnect) {
    // Replaces the accept-new setting written by SetUp. It has to be in place before the connect
    // starts.
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking ask\n");
    tolvarin::testing::Sshd sshd;
    ASSERT_TRUE(sshd.started());
    // Uses start and not the blocking connect helper: the command cannot finish until the question
    // is answered, and the answer comes from this same thread. No auth is sent because the host
    // key is asked about first.
    auto pending = app.start("ssh_connect", {{"host", "127.0.0.1"},
                                             {"port", sshd.port()},
                                             {"user", sshd.user()},
                                             {"ch", CommandApp::channel_ref(ch)}});
    ASSERT_TRUE(app.wait_messages(ch, 1, 20s));
    auto question = app.messages(ch)[0].json();
    ASSERT_EQ(question["type"], "HostKeyConfirm") << question.dump();
    // The reply carries the question's own id, which is how ssh_reply finds the connect that is
    // waiting for it.
    const std::string id = question["data"]["id"];
    auto reply = app.call("ssh_reply", {{"id", id}, {"resp", {{"type", "Cancel"}}}});
    EXPECT_TRUE(reply.ok) << reply.text;
    auto answer = pending.wait(20s);
    EXPECT_EQ(answer.json()["code"], "cancelled") << answer.text;
}

// Builds one entry of the "jumps" array. A hop carries its own login, so a route can mix servers
// and keys.
Json jump(const tolvarin::testing::Sshd& sshd, const tolvarin::testing::UserKey& key) {
    return {{"host", "127.0.0.1"},
            {"port", sshd.port()},
            {"user", sshd.user()},
            {"auth", {{"type", "PrivateKey"}, {"data", {{"key", key.private_text}}}}}};
}

TEST_F(ConnectFixture, JumpHopsTunnelThroughEachOtherAndFailuresNameTheHop) {
    tolvarin::testing::Sshd j1, j2, target;
    ASSERT_TRUE(j1.started() && j2.started() && target.started());
    auto key = tolvarin::testing::make_user_key(j1.dir(), "k", "ed25519");
    // One key opens all three servers, although its file lives in the first one's directory. A
    // failure on the route is then not a matter of a missing login.
    for (auto* s : {&j1, &j2, &target}) s->authorize(key.public_line);

    // Two jump hops, then the target: the target sees a connection from a loopback tunnel.
    Json route = {{"type", "ProxyJump"},
                  {"data", {{"jumps", Json::array({jump(j1, key), jump(j2, key)})}}}};
    auto ok = connect({{"host", "127.0.0.1"},
                       {"port", target.port()},
                       {"user", target.user()},
                       {"auth", key_auth(key)},
                       {"transport", route},
                       {"reuse", false}});
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(exec_parked(ok.json().get<std::string>(), "echo through"), "through\n");

    // A jump hop that refuses is reported with its position, address and the inner code.
    const auto dead = tolvarin::testing::free_port();
    // The hop keeps the user and key of j1 and changes only the port, so the dead port is the one
    // thing wrong with it.
    Json bad_hop = jump(j1, key);
    bad_hop["port"] = dead;
    // The working j2 comes first, so the dead port is tried through j2's tunnel. Hops count from
    // 0, which makes the second entry "hop 1" in the message.
    Json bad_route = {{"type", "ProxyJump"},
                      {"data", {{"jumps", Json::array({jump(j2, key), bad_hop})}}}};
    auto failed = connect({{"host", "127.0.0.1"},
                           {"port", target.port()},
                           {"user", target.user()},
                           {"auth", key_auth(key)},
                           {"transport", bad_route},
                           {"reuse", false}});
    ASSERT_EQ(failed.json()["code"], "proxy-jump-hop-failed") << failed.text;
    // The outer code says that a hop failed, and raw_code keeps the reason. For a port tried
    // through a tunnel that is the general "connect", not the "connect-refused" of a direct
    // attempt.
    EXPECT_EQ(failed.json()["raw_code"], "connect");
    const std::string label = j1.user() + "@127.0.0.1:" + std::to_string(dead);
    EXPECT_TRUE(failed.json()["message"].get<std::string>().starts_with("Proxy jump hop 1 (" +
                                                                        label + ") failed: "))
        << failed.text;
}

// Processes of group `pgid` that still run (zombies waiting for a reaper count as gone).
int live_in_group(pid_t pgid) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Directories in /proc whose names are all digits are processes. The rest, such as "self"
        // or "meminfo", are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A process can end between the listing and this read, so a file that cannot be read is
        // passed over, not reported.
        if (!std::getline(in, stat)) continue;
        // The command name stands in parentheses and may itself hold spaces or a ")", so parsing
        // starts after the last one. For "12 (a) b) S 1 77" that leaves state S, parent 1 and
        // group 77.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (!(rest >> state >> ppid >> pgrp)) continue;
        if (pgrp == pgid && state != 'Z') ++n;
    }
    return n;
}

// Polls every 20 ms because the processes end on their own time after the connection is released.
// Returns false if one is still running at the limit.
bool group_ends(pid_t pgid, std::chrono::milliseconds limit = 10s) {
    return tolvarin::testing::eventually([&] { return live_in_group(pgid) == 0; }, limit, 20ms);
}

TEST_F(ConnectFixture, ProxyCommandCarriesTheSessionAndIsKilledWithTheConnection) {
    tolvarin::testing::Sshd jumper, target;
    ASSERT_TRUE(jumper.started() && target.started());
    auto key = tolvarin::testing::make_user_key(jumper.dir(), "k", "ed25519");
    auto stranger = tolvarin::testing::make_user_key(jumper.dir(), "s", "ed25519");
    jumper.authorize(key.public_line);
    target.authorize(key.public_line);
    tolvarin::testing::TempDir pids;
    // The command leaves a grandchild beside the tunnel and records the group and that child.
    const auto pid_file = pids.path() / "pids";
    // $$ is the shell and $! the sleeper. exec keeps the shell's pid for ssh, and the test uses
    // that pid as a group id, so the command must be started as a group leader. The sleeper's
    // streams are redirected so that it does not hold the tunnel's pipes open.
    const std::string command =
        "sleep 300 </dev/null >/dev/null 2>&1 & echo $$ $! > " + pid_file.string() +
        "; exec ssh -q -i " + key.path.string() +
        " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
        std::to_string(jumper.port()) + " %r@127.0.0.1 -W %h:%p";
    enum class End { LastUserLetsGo, Disconnect, LoginFails };
    for (End end : {End::LastUserLetsGo, End::Disconnect, End::LoginFails}) {
        SCOPED_TRACE(static_cast<int>(end));
        // Without this, a round whose command never ran would read the pids of the round before.
        std::filesystem::remove(pid_file);
        // The unauthorised key is used only for the target. The command itself still logs in to
        // the jumper with the good key, so the tunnel is up when the login fails.
        const auto& login_key = end == End::LoginFails ? stranger : key;
        auto answer =
            connect({{"host", "127.0.0.1"},
                     {"port", target.port()},
                     {"user", target.user()},
                     {"auth", key_auth(login_key)},
                     {"reuse", false},
                     {"transport", {{"type", "ProxyCommand"}, {"data", {{"command", command}}}}}});
        pid_t group = 0, grandchild = 0;
        // The command writes this file before it becomes ssh. An answer that came through the
        // tunnel therefore means the file is complete.
        std::ifstream(pid_file) >> group >> grandchild;
        ASSERT_GT(group, 0) << "the command ran";
        ASSERT_GT(grandchild, 0);
        switch (end) {
            case End::LastUserLetsGo: {
                ASSERT_TRUE(answer.ok) << answer.text;
                // The two are ssh, which took over the shell's pid, and the sleeper.
                EXPECT_GE(live_in_group(group), 2)
                    << "tunnel and grandchild run while the connection lives";
                // The helper takes the entry and drops it on return. With reuse off nobody else
                // holds the connection, so this line is also what ends it.
                EXPECT_EQ(exec_parked(answer.json().get<std::string>(), "echo piped"), "piped\n");
                break;
            }
            case End::Disconnect: {
                ASSERT_TRUE(answer.ok) << answer.text;
                EXPECT_GE(live_in_group(group), 2);
                auto d = app.call("ssh_disconnect", {{"id", answer.json().get<std::string>()}});
                EXPECT_TRUE(d.ok) << d.text;
                break;
            }
            case End::LoginFails:
                EXPECT_EQ(answer.json()["code"], "authentication") << answer.text;
                break;
        }
        // The sleeper has no part in the tunnel and would run for 300 seconds. The group empties
        // in time only if the whole group is killed, not just ssh.
        const bool ended = group_ends(group);
        EXPECT_TRUE(ended) << live_in_group(group) << " process(es) of the command's group left";
        if (!ended) ::kill(grandchild, SIGKILL);  // no stray sleeper after a failure
    }

    // Shell syntax in a value expanded into the command is refused before anything runs.
    auto refused =
        connect({{"host", "127.0.0.1;touch x"},
                 {"port", target.port()},
                 {"user", target.user()},
                 {"reuse", false},
                 {"transport", {{"type", "ProxyCommand"}, {"data", {{"command", "nc %h %p"}}}}}});
    EXPECT_EQ(refused.json()["code"], "proxy-command") << refused.text;
}

TEST_F(ConnectFixture, KeyExchangeIsPostQuantumWhereverTheServerOffersIt) {
    struct Case {
        const char* server;
        bool openssh10;
        std::vector<std::string> config;
        const char* method;
    };
    // The third case limits the server to the classic method, which shows that the client still
    // connects when no hybrid is offered.
    const Case cases[] = {
        {"Debian 12's sshd 9.2", false, {}, "sntrup761x25519-sha512@openssh.com"},
        {"OpenSSH 10's sshd", true, {}, "mlkem768x25519-sha256"},
        {"sshd 10 without the hybrids",
         true,
         {"KexAlgorithms curve25519-sha256"},
         "curve25519-sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // The capture has to be in place before the connect, because the key exchange record is
        // written while connecting.
        tolvarin::testing::LogCapture log;
        ASSERT_TRUE(log.installed());
        // The DEBUG level makes sshd write the "kex: algorithm" line that is searched for below.
        tolvarin::testing::Sshd sshd(
            {.config = c.config, .log_level = "DEBUG", .openssh10 = c.openssh10});
        ASSERT_TRUE(sshd.started());
        auto key = tolvarin::testing::make_user_key(sshd.dir(), "k", "ed25519");
        sshd.authorize(key.public_line);
        auto answer = connect({{"host", "127.0.0.1"},
                               {"port", sshd.port()},
                               {"user", sshd.user()},
                               {"auth", key_auth(key)},
                               {"reuse", false}});
        ASSERT_TRUE(answer.ok) << answer.text << "\n" << sshd.log();
        const std::string address =
            "`" + sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + "`";
        // The address includes the port, so the line found belongs to this round's server.
        const std::string record = log.line_with(address + " key exchange: ");
        EXPECT_NE(record.find(std::string("key exchange: ") + c.method), std::string::npos)
            << (record.empty() ? log.text() : record);
        // The server agrees on what was negotiated.
        EXPECT_NE(sshd.log().find(std::string("kex: algorithm: ") + c.method), std::string::npos)
            << sshd.log();
        EXPECT_EQ(exec_parked(answer.json().get<std::string>(), "echo over-$((6*7))"), "over-42\n");
    }
}

TEST_F(ConnectFixture, LegacyServersBannersAndUpperCaseHostsConnect) {
    tolvarin::testing::TempDir extra;
    testing::write_text(extra.path() / "banner.txt", "Authorised use only\n");
    // Key exchange, cipher and host key are each cut down to one old algorithm, so the connect
    // succeeds only if the client still offers all three. The "+" adds ssh-rsa to the accepted
    // user key algorithms instead of replacing them.
    tolvarin::testing::Sshd legacy(
        {.host_key_type = "rsa",
         .config = {"KexAlgorithms diffie-hellman-group1-sha1", "Ciphers aes128-cbc",
                    "HostKeyAlgorithms ssh-rsa", "PubkeyAcceptedAlgorithms +ssh-rsa",
                    "Banner " + (extra.path() / "banner.txt").string()}});
    ASSERT_TRUE(legacy.started());
    auto key = tolvarin::testing::make_user_key(legacy.dir(), "k", "rsa");
    legacy.authorize(key.public_line);
    auto answer = connect({{"host", "LOCALHOST"},
                           {"port", legacy.port()},
                           {"user", legacy.user()},
                           {"auth", key_auth(key)},
                           {"reuse", false}});
    ASSERT_TRUE(answer.ok) << answer.text << "\n" << legacy.log();
    bool banner = false;
    // The channel may carry other messages too, so the banner is looked for by type and not by
    // position.
    for (const auto& m : app.messages(ch)) {
        auto j = m.json();
        if (j["type"] == "Banner") {
            banner = true;
            EXPECT_EQ(j["data"]["message"], "Authorised use only\n");
        }
    }
    EXPECT_TRUE(banner) << "the banner reaches the channel";
    // The key was recorded under the lower-case name.
    const auto known = testing::read_text(home.home() / ".ssh/known_hosts");
    EXPECT_NE(known.find("[localhost]:" + std::to_string(legacy.port())), std::string::npos)
        << known;
}
}  // namespace
}  // namespace tolvarin::conn::ssh
