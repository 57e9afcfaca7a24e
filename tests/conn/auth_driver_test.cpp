// Authentication methods through ssh_connect against real servers: password and
// keyboard-interactive (a scripted asyncssh server), partial success and certificates
// (sshd), and the OpenSSH agent (ssh-agent), with the prompts answered through ssh_reply;
// servers that never answer a request, for ssh_connect and for the direct login.
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/route/acquire.hpp"
#include "conn/ssh/route/connect.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "conn/ssh_fixtures.hpp"
#include "core/runtime.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh::auth {
namespace {

using shell::Json;
using tolvarin::testing::CommandApp;
using namespace std::chrono_literals;

// Runs the commands in a CommandApp whose prompts arrive on one channel. A test starts
// ssh_connect, reads a prompt with next_prompt and answers it with reply, while the seen counter
// keeps the place in the channel's messages.
struct AuthFixture : ::testing::Test {
    void SetUp() override {
        // The manager has to be in the app's state before the first command; the fixture keeps its
        // own pointer so that tests can look into it directly.
        ASSERT_TRUE(app.state().manage(manager));
        testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
        ch = app.new_channel_id();
    }
    // Arguments common to the ssh_connect calls. They carry no auth entry: a test adds one to name
    // the method, or leaves it out to have the user asked. Reuse is off, so that a login is not
    // answered by an earlier connection.
    Json args(std::uint16_t port, const std::string& user) {
        return {{"host", "127.0.0.1"},
                {"port", port},
                {"user", user},
                {"reuse", false},
                {"ch", CommandApp::channel_ref(ch)}};
    }
    // The next prompt on the channel (waits for it).
    Json next_prompt() {
        // Waits until one message more than those already read has arrived. On a timeout the
        // failure is recorded and a null value returned, so the caller's check of the prompt's
        // type fails too and ends the test.
        EXPECT_TRUE(app.wait_messages(ch, seen + 1, 20s));
        auto all = app.messages(ch);
        if (all.size() <= seen) return nullptr;
        return all[seen++].json();
    }
    // The id inside the prompt's data ties the answer to the question that is waiting for it.
    void reply(const Json& prompt, Json resp) {
        auto r = app.call("ssh_reply", {{"id", prompt["data"]["id"]}, {"resp", std::move(resp)}});
        EXPECT_TRUE(r.ok) << r.text;
    }
    testing::SshHome home;
    CommandApp app;
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
    std::uint32_t ch = 0;
    // Number of messages already handed out by next_prompt, and so the index of the next one.
    std::size_t seen = 0;
};

// `mode`: see ssh_auth_server.py ("stall-none", "stall-password"; empty: answers everything).
class AsyncSshServer {
  public:
    // Starts the scripted server and waits up to 15 seconds for its port. When python3 or asyncssh
    // is not there it returns early and started() stays false, so tests must assert started()
    // before they use the port.
    explicit AsyncSshServer(std::string mode = "") {
        if (!tolvarin::testing::have_program("python3", "python3-asyncssh")) return;
        auto key = tolvarin::testing::make_user_key(dir_.path(), "host", "ed25519");
        port_ = tolvarin::testing::free_port();
        // The script takes its arguments by position: port, host key file, mode.
        process_ = std::make_unique<tolvarin::testing::PeerProcess>(
            std::vector<std::string>{
                "/usr/bin/python3",
                std::string(TOLVARIN_SOURCE_DIR) + "/tests/support/ssh_auth_server.py",
                std::to_string(port_), key.path.string(), std::move(mode)},
            dir_.path() / "server.log");
        started_ = tolvarin::testing::wait_port(port_, 15s);
        EXPECT_TRUE(started_) << "asyncssh server did not start (python3-asyncssh)";
    }
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    // Declared before the process, so it is destroyed after it: the server's host key and log stay
    // in place until the process object is gone.
    tolvarin::testing::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tolvarin::testing::PeerProcess> process_;
    bool started_ = false;
};

TEST_F(AuthFixture, PasswordsAreSentAsGivenAndARefusalIsFinal) {
    AsyncSshServer server;
    ASSERT_TRUE(server.started());
    auto good = args(server.port(), "alice");
    good["auth"] = {{"type", "Password"}, {"data", {{"password", "pw1"}}}};
    auto a = app.call("ssh_connect", good, "main", 30s);
    EXPECT_TRUE(a.ok) << a.text;

    auto bad = args(server.port(), "alice");
    bad["auth"] = {{"type", "Password"}, {"data", {{"password", "nope"}}}};
    auto b = app.call("ssh_connect", bad, "main", 30s);
    EXPECT_EQ(b.json()["code"], "authentication") << b.text;
    // The pattern stands for a generated id in UUID form, 32 hex digits and 4 dashes, which
    // differs on each run.
    EXPECT_TRUE(std::regex_match(b.json()["message"].get<std::string>(),
                                 std::regex("Authentication failed: ssh `[0-9a-f-]{36}`")));
    // The channel must be empty for both logins: the accepted password needs no question, and the
    // refused one must not fall back to asking for another method.
    EXPECT_TRUE(app.messages(ch).empty()) << "no prompt after a refused password";
}

TEST_F(AuthFixture, WithoutAMethodTheUserIsAskedAndKeyboardQuestionsAreAnswered) {
    AsyncSshServer server;
    ASSERT_TRUE(server.started());
    // Uses start and not call, because the command cannot finish until the prompts below are
    // answered; call would block this thread, which has to answer them.
    auto pending = app.start("ssh_connect", args(server.port(), "alice"));
    auto ask = next_prompt();
    ASSERT_EQ(ask["type"], "AuthMethodRequired") << ask.dump();
    auto methods = ask["data"]["remainingMethods"];
    EXPECT_NE(std::find(methods.begin(), methods.end(), "keyboard-interactive"), methods.end())
        << methods.dump();
    // Choosing the method does not log in yet; it makes the server send its questions, which
    // arrive as a second prompt.
    reply(ask, {{"type", "AuthMethod"}, {"data", {{"method", {{"type", "KeyboardInteractive"}}}}}});

    auto questions = next_prompt();
    ASSERT_EQ(questions["type"], "KeyboardInteractive") << questions.dump();
    // The server asks two questions at once. The echo flag tells whether typed text may be shown:
    // false for the password, true for the second question.
    ASSERT_EQ(questions["data"]["prompts"].size(), 2u);
    EXPECT_EQ(questions["data"]["prompts"][0]["text"], "Password: ");
    EXPECT_EQ(questions["data"]["prompts"][0]["echo"], false);
    EXPECT_EQ(questions["data"]["prompts"][1]["echo"], true);
    // The responses are matched by position, so "pw1" answers the password question and "42" the
    // other one.
    reply(questions, {{"type", "KeyboardInteractive"}, {"data", {{"responses", {"pw1", "42"}}}}});
    auto answer = pending.wait(30s);
    EXPECT_TRUE(answer.ok) << answer.text;

    // A cancel at the keyboard question ends the attempt.
    auto second = args(server.port(), "alice");
    // Naming the method up front skips AuthMethodRequired, so the next prompt is the keyboard
    // question itself.
    second["auth"] = {{"type", "KeyboardInteractive"}};
    auto again = app.start("ssh_connect", second);
    auto q2 = next_prompt();
    ASSERT_EQ(q2["type"], "KeyboardInteractive") << q2.dump();
    reply(q2, {{"type", "Cancel"}});
    EXPECT_EQ(again.wait(30s).json()["code"], "cancelled");
}

TEST_F(AuthFixture, PartialSuccessAsksForTheNextMethod) {
    // This setting makes sshd demand two public key logins in a row, each with a different key.
    // The first key alone therefore ends in partial success, not in a session.
    tolvarin::testing::Sshd sshd({.config = {"AuthenticationMethods publickey,publickey"}});
    ASSERT_TRUE(sshd.started());
    auto k1 = tolvarin::testing::make_user_key(sshd.dir(), "k1", "ed25519");
    auto k2 = tolvarin::testing::make_user_key(sshd.dir(), "k2", "ecdsa");
    // Both keys must be authorized, or the server would refuse one of them outright instead of
    // moving on to the next step.
    sshd.authorize(k1.public_line);
    sshd.authorize(k2.public_line);
    auto first = args(sshd.port(), sshd.user());
    first["auth"] = {{"type", "PrivateKey"}, {"data", {{"key", k1.private_text}}}};
    auto pending = app.start("ssh_connect", first);
    auto ask = next_prompt();
    ASSERT_EQ(ask["type"], "AuthMethodRequired") << ask.dump();
    // After the first key the server still lists publickey, and the prompt must pass on just that
    // list.
    EXPECT_EQ(ask["data"]["remainingMethods"], Json::array({"publickey"}));
    reply(ask,
          {{"type", "AuthMethod"},
           {"data", {{"method", {{"type", "PrivateKey"}, {"data", {{"key", k2.private_text}}}}}}}});
    auto answer = pending.wait(30s);
    EXPECT_TRUE(answer.ok) << answer.text;
}

TEST_F(AuthFixture, CertificatesSignedByTheTrustedAuthorityLogIn) {
    tolvarin::testing::TempDir ca_dir;
    auto ca = tolvarin::testing::make_user_key(ca_dir.path(), "ca", "ed25519");
    // The server trusts the authority's key, and the user's own key is not authorized, so only the
    // certificate can let this login in.
    tolvarin::testing::Sshd sshd(
        {.config = {"TrustedUserCAKeys " + (ca_dir.path() / "ca.pub").string()}});
    ASSERT_TRUE(sshd.started());
    auto user_key = tolvarin::testing::make_user_key(ca_dir.path(), "u", "ed25519");
    // The option -n writes the login name into the certificate as its principal, which sshd
    // compares with the user who logs in. ssh-keygen puts the result beside the public key: u.pub
    // gives u-cert.pub.
    const std::string sign = "ssh-keygen -q -s " + ca.path.string() + " -I test -n " + sshd.user() +
                             " " + (ca_dir.path() / "u.pub").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    const std::string cert = testing::read_text(ca_dir.path() / "u-cert.pub");
    struct Case {
        std::string cert;
        const char* code;  // empty: success
    };
    // The second certificate is cut short, so it fails with key-load while it is being read,
    // although the private key beside it is good.
    const Case cases[] = {{cert, ""},
                          {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI not-a-cert", "key-load"}};
    for (const auto& c : cases) {
        auto a = args(sshd.port(), sshd.user());
        a["auth"] = {{"type", "Certificate"},
                     {"data", {{"cert", c.cert}, {"key", user_key.private_text}}}};
        auto answer = app.call("ssh_connect", a, "main", 30s);
        if (std::string(c.code).empty()) {
            EXPECT_TRUE(answer.ok) << answer.text;
        } else {
            EXPECT_EQ(answer.json()["code"], c.code) << answer.text;
        }
    }
}

TEST_F(AuthFixture, AgentKeysSignWithoutThePrivateKeyLeavingTheAgent) {
    tolvarin::testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    const auto socket = sshd.dir() / "agent.sock";
    // With -D the agent stays in the foreground, so the process object holds the agent itself and
    // not a parent that exits at once; -a fixes the socket path.
    tolvarin::testing::PeerProcess agent({"ssh-agent", "-D", "-a", socket.string()});
    // The agent makes its socket some time after it starts, and a login before that would fail for
    // want of a socket.
    ASSERT_TRUE(tolvarin::testing::eventually([&] { return std::filesystem::exists(socket); }, 10s))
        << "ssh-agent made no socket";
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    auto a = args(sshd.port(), sshd.user());
    a["auth"] = {{"type", "Agent"}};
    // The agent can be reached but holds no key yet, which is reported as all keys rejected.
    auto empty = app.call("ssh_connect", a, "main", 30s);
    EXPECT_EQ(empty.json()["message"], "Authentication failed: SSH agent rejected all keys")
        << empty.text;

    // ssh-add runs in a shell of its own, so the command line names the socket for it.
    const std::string add =
        "SSH_AUTH_SOCK=" + socket.string() + " ssh-add -q " + key.path.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(add.c_str()), 0);
    // The request is the same as before; only the agent's content has changed, so the key must
    // have come from there.
    auto ok = app.call("ssh_connect", a, "main", 30s);
    EXPECT_TRUE(ok.ok) << ok.text;

    ::setenv("SSH_AUTH_SOCK", (sshd.dir() / "absent.sock").c_str(), 1);
    // SSH_AUTH_SOCK now names a path without a socket. The text differs from that of an empty
    // agent: here asking for the identities fails.
    auto none = app.call("ssh_connect", a, "main", 30s);
    EXPECT_TRUE(none.json()["message"].get<std::string>().starts_with(
        "Authentication failed: SSH Agent identities: "))
        << none.text;
    ::unsetenv("SSH_AUTH_SOCK");
}

// TCP connections of this host to 127.0.0.1:port that are still established.
int established_to(std::uint16_t port) {
    // Linux lists its IPv4 TCP sockets here, one per line, with addresses and states in
    // hexadecimal.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    int n = 0;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 01 is ESTABLISHED. Both ends of a loopback connection are listed, but only the
        // client's end has the server's port as its remote address, so each connection counts
        // once.
        if (remote == wanted && state == "01") ++n;
    }
    return n;
}

// Waits until no connection to `port` is left open; false when one stays.
bool all_closed(std::uint16_t port) {
    // Looks every 50 milliseconds for up to 10 seconds, since a connection may close a little
    // after its last holder lets go.
    return tolvarin::testing::eventually([&] { return established_to(port) == 0; }, 10s, 50ms);
}

// Calls connect_route directly with a step limit of one second. The three modes cover a server
// that answers, one that is silent on the "none" request and one that is silent on the password.
TEST_F(AuthFixture, ARequestWithoutAnswerFailsAtTheStepLimitAndClosesTheConnection) {
    struct Case {
        const char* mode;
        const char* label;  // empty: the server answers and the login succeeds
    };
    const Case cases[] = {
        {"", ""}, {"stall-none", "auth none"}, {"stall-password", "password auth"}};
    constexpr auto kLimit = 1s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        AsyncSshServer server(c.mode);
        ASSERT_TRUE(server.started());
        ConnectRequest r;
        r.host = "127.0.0.1";
        r.port = server.port();
        r.user = "alice";
        r.auth = method::Password{"pw1"};
        r.reuse = false;
        r.channel = app.channel_for_page(ch);
        r.auth_step_limit = kLimit;
        const auto started = std::chrono::steady_clock::now();
        // The request is moved into the coroutine, but the manager is passed by reference; it
        // belongs to the fixture and outlives the wait.
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                         connect_route(std::move(r), *manager, nullptr),
                                         boost::asio::use_future);
        ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
        auto result = fut.get();
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (std::string(c.label).empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(established_to(server.port()), 1) << "the parked connection is open";
            // The result of connect_route is the id of the parked channel. Taking the channel and
            // dropping it at once lets go of the connection; otherwise the manager would keep it
            // open and the check for closed connections below would fail.
            EXPECT_TRUE(manager->raw_channels.take(*result).has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code(), "auth-timeout");
            // The label names the step that got no answer: for stall-password the text ends in
            // "password auth no reply in 1s".
            EXPECT_TRUE(std::regex_match(
                result.error().to_string(),
                std::regex("Authentication timeout: ssh `[0-9a-f-]{36}`: " + std::string(c.label) +
                           " no reply in 1s")))
                << result.error().to_string();
            // A failure before the limit would have another cause, and one much later would mean
            // that the limit was not what ended the wait. With a limit of 1 second, the result
            // must come after at least 1 and before 6 seconds.
            EXPECT_GE(elapsed, kLimit);
            EXPECT_LT(elapsed, kLimit + 5s);
        }
        EXPECT_TRUE(app.messages(ch).empty()) << "no prompt is shown";
        EXPECT_TRUE(all_closed(server.port())) << "the connection is closed once nobody holds it";
    }
}

TEST_F(AuthFixture, AStalledDirectLoginFailsAtItsLimitAndFreesTheLoginKey) {
    AsyncSshServer server("stall-password");
    ASSERT_TRUE(server.started());
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    const std::string key = "alice@" + addr;
    constexpr auto kLimit = 1s;
    // Runs a coroutine on a strand of its own and returns its result; used for the login and then
    // for the lock.
    auto run = [&](auto op, std::chrono::seconds limit) {
        auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(op),
                                         boost::asio::use_future);
        EXPECT_EQ(fut.wait_for(limit), std::future_status::ready);
        return fut.get();
    };
    // Here one limit covers the whole authentication, so the error says "auth" where connect_route
    // names the single step.
    LoginParams login{.addr = addr, .user = "alice", .password = "pw1", .auth_limit = kLimit};
    const auto started = std::chrono::steady_clock::now();
    auto result = run(acquire_session(manager, "t", login), 20s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), "auth-timeout");
    EXPECT_EQ(result.error().to_string(),
              "Authentication timeout: ssh connection `" + key + "`: auth no reply in 1s");
    EXPECT_GE(elapsed, kLimit);
    EXPECT_LT(elapsed, kLimit + 5s);

    // The key's lock is free at once (a stuck one would be replaced only after its own wait).
    const auto locking = std::chrono::steady_clock::now();
    auto guard = run(manager->connections.lock_key(key), 10s);
    // The time shows that the failed login gave the lock back itself, and that this call did not
    // have to wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - locking, 1s);
    EXPECT_TRUE(guard.connection().expired()) << "a failed login remembers no connection";
    {
        // Moving the guard into this inner scope destroys it at the closing brace, so the key is
        // unlocked before the connections are counted.
        auto released = std::move(guard);
    }
    EXPECT_TRUE(all_closed(server.port())) << "the failed login's connection is closed";
}

}  // namespace
}  // namespace tolvarin::conn::ssh::auth
