// The connection object: the watch's round-trip average, and the release that lets a
// remembered connection go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include "conn/ssh/auth/driver.hpp"
#include "conn/ssh/route/acquire.hpp"
#include "conn/ssh_fixtures.hpp"
#include "core/runtime.hpp"
#include "net/connect.hpp"
#include "support/eventually.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh {
namespace {

using namespace std::chrono_literals;

TEST(SshConnection, WatchMeasuresTheRoundTripAndEndsWithTheConnection) {
    // There is no CommandApp here to rely on, so the runtime is started before any coroutine is
    // spawned on it.
    runtime::start();
    testing::SshHome home;
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    tolvarin::testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    // A weak pointer remembers the connection without keeping it alive. That lets the end of the
    // test see the moment when the last strong reference goes.
    std::weak_ptr<SshConnection> slot;
    LoginParams login{.addr = "127.0.0.1:" + std::to_string(sshd.port()),
                      .user = sshd.user(),
                      .keycontent = key.private_text};
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                     direct_connect(&slot, "k", login), boost::asio::use_future);
    auto connection = fut.get();
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    {
        // One probe is run by hand first. The 500 ms bound tells a real answer from a probe that
        // merely ran into its limit.
        auto probe_start = std::chrono::steady_clock::now();
        auto p = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                       (*connection)->target()->probe(), boost::asio::use_future);
        EXPECT_TRUE(p.get());
        EXPECT_LT(std::chrono::steady_clock::now() - probe_start, 500ms);
    }
    // Not a wait for an event: the watch probes every half second, and this lets a few probes
    // into the average before it is read.
    std::this_thread::sleep_for(1500ms);
    // Loopback answers in well under the 2-second probe limit.
    EXPECT_LT((*connection)->delay_ms(), 200u);
    // The arrow reaches the shared pointer inside the result, so this drops the test's own
    // reference and does not call a method of the connection.
    connection->reset();
    // The watch holds its reference only for one probe (at most its 2-second limit).
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return slot.expired(); }, 10s));
}

boost::asio::awaitable<std::optional<ForwardedChannel>> next_forwarded(ForwardQueue::Receiver* rx) {
    // The caller keeps the receiver alive by blocking on the future until this coroutine ends. An
    // empty result means that nothing arrived within 10 seconds.
    auto op = rx->receive();
    auto r = co_await runtime::with_timeout(std::move(op), std::chrono::seconds(10));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

TEST(SshConnection, RemoteForwardChannelsReachTheirQueue) {
    runtime::start();
    testing::SshHome home;
    testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
    tolvarin::testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    std::weak_ptr<SshConnection> slot;
    LoginParams login{.addr = "127.0.0.1:" + std::to_string(sshd.port()),
                      .user = sshd.user(),
                      .keycontent = key.private_text};
    auto connection =
        boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                              direct_connect(&slot, "k", login), boost::asio::use_future)
            .get();
    ASSERT_TRUE(connection.has_value()) << connection.error().to_string();
    auto [tx, rx] = ForwardQueue::make(runtime::io().get_executor());
    // The queue is registered before the server is asked to listen, so a client that connects
    // right after the bind already has somewhere to go.
    const auto port = tolvarin::testing::free_port();
    (*connection)->remote_forwards()->register_forward(ForwardKey{"127.0.0.1", port}, tx);
    auto bound = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                                       (*connection)->target()->listen_forward("127.0.0.1", port),
                                       boost::asio::use_future)
                     .get();
    ASSERT_TRUE(bound.has_value()) << bound.error();
    // A specific port was asked for, so the server must report that same one. The queue was
    // registered under it, and another number would not match that key.
    EXPECT_EQ(*bound, port);

    // A client on the server side: its connection arrives as a forwarded channel.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This connects to the server's listening port and not to the client under test, so the bytes
    // have to come back through the SSH connection.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(client, "ping", 4), 4);
    auto got = boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), next_forwarded(&rx),
                                     boost::asio::use_future)
                   .get();
    ASSERT_TRUE(got.has_value()) << "no forwarded channel arrived";
    EXPECT_EQ(got->originator_address, "127.0.0.1");
    // The queue hands out a general channel type. The cast reaches the SSH one, whose descriptor
    // can be read directly.
    auto* handle = dynamic_cast<ForwardedSshChannel*>(got->channel.get());
    ASSERT_NE(handle, nullptr);
    char buf[8] = {};
    std::size_t have = 0;
    (void)tolvarin::testing::eventually(
        [&] {
            // Asks only for the bytes still missing, so a split delivery is joined: after "pi",
            // the next call reads at most 2 bytes, at offset 2. Reading stops at 4, inside the
            // 8-byte buffer.
            const ssize_t n =
                ::recv(handle->channel()->data_fd(), buf + have, 4 - have, MSG_DONTWAIT);
            if (n > 0) have += static_cast<std::size_t>(n);
            return have == 4;
        },
        30s);
    EXPECT_EQ(std::string(buf, have), "ping") << sshd.log();
    ::close(client);
}
boost::asio::awaitable<std::shared_ptr<SshSession>> logged_in_session(std::uint16_t port,
                                                                      std::string user,
                                                                      std::string key_text,
                                                                      ClientConfig config) {
    // Builds the session step by step instead of through direct_connect, so that the caller can
    // pass its own keepalive settings. Each step that fails returns a null pointer, which the
    // caller has to check.
    net::ConnectTarget target{"127.0.0.1", port};
    auto socket = co_await net::connect_nodelay(std::move(target));
    if (!socket) co_return nullptr;
    // The socket is moved into descriptors that the session then runs over, so it must not be used
    // here afterwards.
    auto session = SshSession::over_fds(actor::Actor::make("keepalive"),
                                        net::into_fds(net::TransportStream(std::move(*socket))));
    auto handshake = session->handshake(config, "127.0.0.1", port, user, std::chrono::seconds(15));
    auto hs = co_await std::move(handshake);
    if (!hs) co_return nullptr;
    auto key = auth::decode_private_key(key_text, std::nullopt);
    if (!key) co_return nullptr;
    auto auth = session->auth_key(user, *key);
    auto answer = co_await std::move(auth);
    if (answer.kind != AuthAnswer::Kind::Success) co_return nullptr;
    co_return session;
}

// The sshd processes serving connections: descendants of the listener (each session leads a
// session of its own, so the listener's process group does not reach them).
std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> found{root};
    // A listing of /proc need not show parents before their children, so one pass can miss a
    // grandchild. Each pass reaches at least one generation further, and three cover a listener,
    // its session process and two levels below.
    for (int round = 0; round < 3; ++round) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            // If the process has already gone, the line stays empty, no ")" is found and the entry
            // is skipped.
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            const pid_t pid = std::stoi(name);
            // Adds a process whose parent is already in the list. The second condition keeps later
            // passes from adding it again: with root 100 and child 101, pass two finds 101 present
            // and adds only its children.
            if (std::find(found.begin(), found.end(), ppid) != found.end() &&
                std::find(found.begin(), found.end(), pid) == found.end()) {
                found.push_back(pid);
            }
        }
    }
    return found;
}

TEST(SshSession, KeepaliveEndsASessionWhoseServerStoppedAnswering) {
    runtime::start();
    tolvarin::testing::SshLogin sshd({.private_home = false});
    ASSERT_TRUE(sshd.started());
    const auto& key = sshd.key();
    auto algorithms = base_algorithms();
    preferred_algorithms(algorithms);
    auto config = client_config(std::move(algorithms));
    // One keepalive a second with a limit of two means a silent server is given up after a few
    // seconds, well inside the 15-second wait below.
    config.keepalive_seconds = 1;
    config.keepalive_limit = 2;
    auto session =
        boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                              logged_in_session(sshd.port(), sshd.user(), key.private_text, config),
                              boost::asio::use_future)
            .get();
    ASSERT_NE(session, nullptr);
    // A server that answers keeps the session: the point is that nothing happens for longer
    // than two keepalive periods, so this waits them out.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(session->ended());
    // A server that stops answering: two unanswered keepalives, then the session ends.
    const auto servers = descendants(sshd.pid());
    // The list starts with the listener itself, so more than one entry means that a serving
    // process was found.
    ASSERT_GT(servers.size(), 1u);
    // A stopped process keeps its sockets open and the kernel still acknowledges data, so the
    // client sees no close or reset. Only the missing keepalive answers can end the session.
    for (pid_t p : servers) ::kill(p, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    (void)tolvarin::testing::eventually([&] { return session->ended(); }, 15s, 50ms);
    // The servers are resumed before the checks, so they are running again for the fixture's
    // teardown whatever the outcome.
    for (pid_t p : servers) ::kill(p, SIGCONT);
    EXPECT_TRUE(session->ended());
    // An end in under a second would mean that the session broke off for another reason than
    // unanswered keepalives.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1s);
}
}  // namespace
}  // namespace tolvarin::conn::ssh
