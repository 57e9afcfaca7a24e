// ssh_forward and ssh_forward_close through the real dispatcher against a private sshd: local,
// remote and dynamic (SOCKS5) forwardings reached with curl and nc, a port that is taken, and
// SOCKS5 clients that misbehave.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/ssh/route/ssh_manager.hpp"
#include "net_peers.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/delay_relay.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::conn {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// SIGKILL for `root` and every process below it (found through /proc), each first stopped so
// that none can start more.
void kill_tree(pid_t root) {
    // This is one pass over /proc that maps each parent pid to its direct children. It is a
    // snapshot, so a process started after its parent's line was read is not in it.
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only entries made up of digits alone are processes; names such as "self" or "meminfo"
        // are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = tolvarin::testing::read_file(e.path() / "stat");
        // The second field is the program's name in parentheses and may itself hold spaces and
        // parentheses, so the last ')' marks its end. From "42 (a) b) S 7 ..." the text after ") "
        // is "S 7 ...", which gives state S and parent 7.
        const auto close = stat.rfind(')');
        // Text with no ')' names no parent, so the entry is left out instead of ending the walk.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    // The list is its own work queue: each pid appends its children until no new ones turn up, so
    // parents stand ahead of their descendants. The loop goes by index because push_back may move
    // the elements.
    std::vector<pid_t> order{root};
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (pid_t c : children[order[i]]) order.push_back(c);
    }
    // There are two passes because the whole tree must be frozen before the first process dies; a
    // parent still running could answer the death of a child by starting another.
    for (pid_t p : order) ::kill(p, SIGSTOP);
    for (pid_t p : order) ::kill(p, SIGKILL);
}

// This is the base of the forwarding tests: a private sshd, an HTTP server as the target, and an
// app whose commands go through the dispatcher. A test calls connect() for a parked connection,
// hands its id to forward() with a rule, and ends it with ssh_forward_close.
struct Forward : ::testing::Test {
    Forward() = default;
    explicit Forward(tolvarin::testing::SshLoginOptions options) : sshd(std::move(options)) {}
    // A fatal failure here keeps the test body from running, so the bodies can rely on both
    // servers being up and on the manager being registered before their first command.
    void SetUp() override {
        ASSERT_TRUE(sshd.started()) << sshd.log();
        ASSERT_TRUE(http.started());
        ASSERT_TRUE(app.state().manage(manager));
    }
    shell::testing::Answer call(const std::string& name, Json args) {
        return app.call(name, std::move(args), "main", 30s);
    }
    // A connection parked for forwarding; its identifier.
    std::string connect() { return connect_with(sshd.key().private_text); }
    // A new connection (never a live one reused) that logs in with `private_key`, to the
    // server or to `port` in front of it.
    std::string connect_with(const std::string& private_key, std::uint16_t port = 0) {
        // A port of 0 means the sshd itself; another value leads through something placed in front
        // of it, such as a relay. "forward" parks the connection for ssh_forward, and "reuse" is
        // off so that each test owns the connection it later sees released.
        auto a = call("ssh_connect",
                      {{"host", "127.0.0.1"},
                       {"port", port != 0 ? port : sshd.port()},
                       {"user", sshd.user()},
                       {"auth", {{"type", "PrivateKey"}, {"data", {{"key", private_key}}}}},
                       {"forward", true},
                       {"reuse", false},
                       {"ch", CommandApp::channel_ref(app.new_channel_id())}});
        // ASSERT macros need a function that returns void, so a failed login is recorded here
        // without stopping and the caller gets an empty id.
        EXPECT_TRUE(a.ok) << a.text << sshd.log();
        return a.ok ? a.json().get<std::string>() : std::string();
    }
    shell::testing::Answer forward(const std::string& id, Json rule) {
        return call("ssh_forward", {{"id", id}, {"spec", std::move(rule)}});
    }
    static Json local(std::uint16_t bind_port, std::uint16_t port) {
        return {{"type", "Local"},
                {"data", {{"bindPort", bind_port}, {"host", "127.0.0.1"}, {"port", port}}}};
    }
    std::string url(std::uint16_t port, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port) + "/hello.txt";
    }

    // Members are destroyed in reverse order, so the manager and the app go before the HTTP server
    // and the sshd they talk to.
    tolvarin::testing::SshLogin sshd;
    tolvarin::testing::HttpServer http;
    CommandApp app;
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
};

// The sshd logs each channel's window: what the client offered at open and each adjust.
struct ForwardWindow : Forward {
    // This is static because its result is an argument of the base class constructor, which runs
    // before any member of this object exists.
    static tolvarin::testing::SshLoginOptions logged() {
        tolvarin::testing::SshLoginOptions o;
        // The adjust lines that server_window() adds up appear in sshd's log only from this level
        // on.
        o.sshd.log_level = "DEBUG2";
        return o;
    }
    ForwardWindow() : Forward(logged()) {}
    // The window the server may fill for the one forwarded channel of the log: offered at open
    // plus every adjust (the log's sessions carry no other channel).
    std::uint64_t server_window() const {
        // The sum is everything ever granted, and bytes already sent are not taken off. An open
        // line with "win 2097152 max 32768" followed by "rcvd adjust 2097152" gives 4194304.
        // stoull stops at the first character that is not a digit, so the rest of the line does no
        // harm.
        std::istringstream lines(sshd.log());
        std::uint64_t window = 0;
        for (std::string line; std::getline(lines, line);) {
            // Both pieces must be on the same line; " win " alone could belong to a channel of
            // another type, such as a session.
            const auto open = line.find("ctype direct-tcpip rchan ");
            const auto win = line.find(" win ");
            if (open != std::string::npos && win != std::string::npos)
                window += std::stoull(line.substr(win + 5));
            const auto adjust = line.find(": rcvd adjust ");
            if (adjust != std::string::npos) window += std::stoull(line.substr(adjust + 14));
        }
        return window;
    }
};

TEST_F(ForwardWindow, LocalOffersTheServerItsLargerWindow) {
    // A forwarded download over a long round trip moves at most one window per round trip:
    // the channel offers its own 4 MiB as soon as it is open, beyond libssh's 2 MiB default.
    tolvarin::testing::EchoServer target;
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    ASSERT_TRUE(forward(id, local(port, target.port())).ok);
    // The channel is opened for a client that connects, so without this exchange the log would
    // hold no window line and the sum would stay 0.
    auto ex = tolvarin::testing::exchange(port, "ping\n", true, 15s);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->received, "ping\n");
    // The log is written by another process, so the figure is polled. 4u << 20 is 4194304 bytes,
    // the 4 MiB the channel has to reach.
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return server_window() >= (4u << 20); }, 10s))
        << "the server may send " << server_window()
        << " bytes (a libssh built without scripts/patches/libssh: run scripts/deps)\n"
        << sshd.log();
    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

TEST_F(Forward, LocalCarriesHttpUntilClosed) {
    tolvarin::testing::LogCapture log;
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    auto a = forward(id, local(port, http.port()));
    ASSERT_TRUE(a.ok) << a.text << sshd.log();
    EXPECT_EQ(a.text, "null");
    // The capture starts before the connection is made, so the counts in this test cover the whole
    // life of its one connection.
    EXPECT_EQ(log.count("=>ssh_forward, id: \"" + id + "\""), 1u) << log.text();

    // Several connections, one after another and at once.
    for (int i = 0; i < 3; ++i) {
        auto got = tolvarin::testing::curl({url(port)});
        EXPECT_EQ(got.code, 0);
        EXPECT_EQ(got.body, tolvarin::testing::HttpServer::kBody);
    }
    // A half-close from the client still gets the whole answer.
    auto ex = tolvarin::testing::exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n", true, 10s);
    ASSERT_TRUE(ex);
    EXPECT_TRUE(ex->closed_by_peer);
    EXPECT_NE(ex->received.find(tolvarin::testing::HttpServer::kBody), std::string::npos);

    // The pending connection is used up; a second forward of the same id is a duplicate.
    auto again = forward(id, local(tolvarin::testing::free_port(), http.port()));
    // The duplicate is reported as an existing forwarding and not as a missing pending connection,
    // which shows that running forwardings are looked at before parked connections.
    EXPECT_EQ(again.json()["code"], "already-exists");
    EXPECT_EQ(again.json()["message"], "Resource already exists: ssh forward `" + id + "`");

    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
    // The close command may answer before the listening socket is gone, so the port is polled
    // until it refuses.
    EXPECT_TRUE(
        tolvarin::testing::eventually([&] { return tolvarin::testing::refuses(port); }, 10s));
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return log.count("disconnecting ssh connection") == 1; }, 10s))
        << "the forwarding released its connection";
    auto closed = call("ssh_forward_close", {{"id", id}});
    EXPECT_EQ(closed.json()["code"], "not-found");
    EXPECT_EQ(closed.json()["message"], "Resource not found: ssh forward `" + id + "`");
    // With the entry gone, the same call gets as far as the parked connections and finds none,
    // since the first forward used it up. An id therefore serves one forwarding, and a new one
    // needs a new connection.
    auto gone = forward(id, local(tolvarin::testing::free_port(), http.port()));
    EXPECT_EQ(gone.json()["message"], "Resource not found: pending connection `" + id + "`");
}

// The length of the accept queue of the listener on 127.0.0.1:`port`, from /proc/net/tcp;
// nullopt while no such listener is there.
std::optional<unsigned> accept_queue(std::uint16_t port) {
    std::istringstream table(tolvarin::testing::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the header
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, addr, remote, state, queues;
        // The first five columns are the slot, the local and remote addresses, the state, and the
        // two queue lengths joined by a colon.
        f >> slot >> addr >> remote >> state >> queues;
        // State 0A is a listening socket. Connections accepted from it share its local address and
        // port, so the address alone would not pick out the listener.
        if (addr != local || state != "0A") continue;
        // For a listener the second number counts connections waiting to be accepted, in hex:
        // "00000000:00000002" gives 2.
        return static_cast<unsigned>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    // A missing listener must differ from an empty queue: nullopt == 0u is false, so a caller
    // waiting for 0 keeps waiting.
    return std::nullopt;
}

TEST_F(Forward, DisconnectWhileAForwardedChannelIsOpeningEndsCleanly) {
    // The server is 200 ms away, so a forwarded connection's channel is still opening when
    // its forwarding closes the connection. libssh frees the session's channels on disconnect;
    // the open must not free its channel a second time. Whether the open's next turn comes
    // before the connection is let go depends on the actor's rounds: a few rounds catch it.
    tolvarin::testing::DelayRelay far(sshd.port(), 200ms);
    ASSERT_TRUE(far.started());
    auto known = sshd.known_hosts_line();
    known = known.substr(0, known.find("]:") + 2) + std::to_string(far.port()) +
            known.substr(known.find(' '));
    // The line is appended, so the sshd's own entry stays valid for the direct connection made
    // after the rounds.
    std::ofstream(sshd.home() / ".ssh/known_hosts", std::ios::app) << known << "\n";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Closing a forwarding ends its connection, so each round logs in again through the relay.
        const std::string id = connect_with(sshd.key().private_text, far.port());
        ASSERT_FALSE(id.empty());
        const auto port = tolvarin::testing::free_port();
        ASSERT_TRUE(forward(id, local(port, http.port())).ok);
        // A plain socket is used because the client has to stay connected while the forwarding is
        // closed under it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // This bounds the recv below, so a connection that is never closed cannot hang the round.
        timeval limit{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Taken off the listener's queue: its channel's open is on its way.
        ASSERT_TRUE(tolvarin::testing::eventually([&] { return accept_queue(port) == 0u; }, 10s));
        // The close follows at once, while the relay still holds back the traffic that would
        // complete the channel.
        ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
        char byte = 0;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the connection outlived its forwarding";
        ::close(fd);
    }
    // The process is whole: a new connection forwards as before.
    const std::string next = connect();
    const auto next_port = tolvarin::testing::free_port();
    ASSERT_TRUE(forward(next, local(next_port, http.port())).ok);
    EXPECT_EQ(tolvarin::testing::curl({url(next_port)}).body, tolvarin::testing::HttpServer::kBody);
}

// The directory walk holds a descriptor of its own and counts it. It does so in every call, so two
// results can still be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST_F(Forward, ClosingGivesEveryDescriptorBack) {
    tolvarin::testing::LogCapture log;
    // What the process opens once (the runtime) is open before the count.
    ASSERT_TRUE(call("ssh_disconnect", {{"id", connect()}}).ok);
    // The warm-up connection must be fully released before the count. Its descriptors would
    // otherwise raise the baseline and hide the same number of leaked ones later.
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] { return log.count("disconnecting ssh connection") == 1; }, 10s));
    const std::size_t before = open_descriptors();
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    ASSERT_TRUE(forward(id, local(port, http.port())).ok);
    ASSERT_EQ(tolvarin::testing::curl({url(port)}).body, tolvarin::testing::HttpServer::kBody);
    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
    // Descriptors are given back some time after the close command has answered, hence the
    // polling. Fewer than before is accepted too, as only a rise means something was kept.
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return open_descriptors() <= before; }, 10s))
        << open_descriptors() << " open, " << before << " before the connection";
}

TEST_F(Forward, RemoteReachesThisMachine) {
    tolvarin::testing::LogCapture log;
    struct Case {
        const char* name;
        bool port_zero;
        const char* bind_host;  // null: left to the default, "localhost"
    };
    const Case cases[] = {
        {"chosen port", false, "127.0.0.1"},
        {"port 0", true, "127.0.0.1"},
        {"default bind host", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = connect();
        // The port is picked on this machine, which is also the server, so a port free here is
        // free for the server's listener.
        std::uint16_t port = c.port_zero ? 0 : tolvarin::testing::free_port();
        Json data{{"bindPort", port}, {"host", "127.0.0.1"}, {"port", http.port()}};
        // For the null case the key is left out of the rule altogether, which is what brings the
        // default into play.
        if (c.bind_host) data["bindHost"] = c.bind_host;
        const std::string shown = c.bind_host ? c.bind_host : "localhost";
        Json rule{{"type", "Remote"}, {"data", data}};
        auto a = forward(id, rule);
        ASSERT_TRUE(a.ok) << a.text << sshd.log();
        // The id is part of the search because the capture spans all the cases and still holds the
        // lines of earlier ones.
        const std::string line =
            log.line_with("ssh forward `" + id + "` server listening on " + shown + ":");
        ASSERT_FALSE(line.empty()) << log.text();
        if (c.port_zero)
            port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        ASSERT_NE(port, 0);
        // The request enters at the server's listener, comes back over the ssh connection, and is
        // dialled from this side to the HTTP server.
        auto got = tolvarin::testing::curl({url(port)});
        EXPECT_EQ(got.code, 0) << sshd.log();
        EXPECT_EQ(got.body, tolvarin::testing::HttpServer::kBody);
        ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
        EXPECT_TRUE(
            tolvarin::testing::eventually([&] { return tolvarin::testing::refuses(port); }, 10s))
            << "the server stopped listening";
    }
}

TEST_F(Forward, DynamicIsASocks5Server) {
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    auto a = forward(id, {{"type", "Dynamic"}, {"data", {{"bindPort", port}}}});
    ASSERT_TRUE(a.ok) << a.text;
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    // The name goes to the server unresolved; an address literal as it is.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        // With this option curl leaves name lookup to the proxy and passes the host on as given.
        auto got = tolvarin::testing::curl({"--socks5-hostname", proxy, url(http.port(), host)});
        EXPECT_EQ(got.code, 0);
        EXPECT_EQ(got.body, tolvarin::testing::HttpServer::kBody);
    }
    // The check needs the OpenBSD variant of nc for its proxy options; on machines without it the
    // rest of the test still runs.
    if (tolvarin::testing::have_program("nc", "netcat-openbsd")) {
        tolvarin::testing::TempDir dir;
        ASSERT_TRUE(
            tolvarin::testing::write_file(dir.path() / "req", "GET /hello.txt HTTP/1.0\r\n\r\n"));
        // The shell is there for the redirections. -X 5 -x sends nc through the SOCKS5 proxy, and
        // -N shuts down its sending side when the request file ends.
        auto code = tolvarin::testing::run_program(
            {"/bin/sh", "-c",
             "nc -N -X 5 -x " + proxy + " 127.0.0.1 " + std::to_string(http.port()) + " < " +
                 (dir.path() / "req").string() + " > " + (dir.path() / "out").string()},
            dir.path() / "nc.log", 30s);
        EXPECT_EQ(code, 0) << tolvarin::testing::read_file(dir.path() / "nc.log");
        EXPECT_NE(tolvarin::testing::read_file(dir.path() / "out")
                      .find(tolvarin::testing::HttpServer::kBody),
                  std::string::npos);
    }

    // What misbehaving clients get: the bytes of every answer, then the end of the stream.
    const std::string greeting("\x05\x01\x00", 3);
    const std::string method_ok("\x05\x00", 2);
    // A reply is ten bytes: version 5, the code, a reserved 0, address type 1, then four address
    // and two port bytes that are all zero. reply(7) is 05 07 00 01 and six zeros. The length is
    // given because the literal holds zero bytes, at which a plain C string would end.
    auto reply = [](int code) {
        return std::string("\x05", 1) + char(code) + std::string("\x00\x01\0\0\0\0\0\0", 8);
    };
    const auto closed_port = tolvarin::testing::free_port();
    // The port goes out high byte first: 8080, or 0x1F90, is sent as 1F 90.
    auto connect_to = [&](std::uint16_t p) {
        return std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(p >> 8) + char(p & 0xFF);
    };
    struct Case {
        const char* name;
        std::string send;
        std::string expect;
    };
    // What comes back shows how far each client got. Failures before a method is agreed yield
    // nothing or 05 ff, while later ones have method_ok ahead of the reply. The truncated cases
    // rely on the half-close: the name claims nine bytes, three arrive, and the stream ends
    // without a reply.
    const Case cases[] = {
        {"socks4 client", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), ""},
        {"garbage", "GET / HTTP/1.1\r\n\r\n", ""},
        {"only user/password offered", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        {"no methods", std::string("\x05\x00", 2), std::string("\x05\xff", 2)},
        {"bind", greeting + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
         method_ok + reply(7)},
        {"udp associate", greeting + std::string("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
         method_ok + reply(7)},
        {"address type 2", greeting + std::string("\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50", 10),
         method_ok + reply(8)},
        {"empty name", greeting + std::string("\x05\x01\x00\x03\x00\x00\x50", 7),
         method_ok + reply(1)},
        {"truncated greeting", std::string("\x05\x02\x00", 3), ""},
        {"truncated request", greeting + std::string("\x05\x01\x00\x03\x09loc", 8), method_ok},
        {"refused target", greeting + connect_to(closed_port), method_ok + reply(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Greeting and request are sent in one go, without waiting for the method answer, so the
        // server must also keep bytes that arrive ahead of their turn.
        auto ex = tolvarin::testing::exchange(port, c.send, true, 15s);
        ASSERT_TRUE(ex);
        EXPECT_EQ(ex->received, c.expect);
        EXPECT_TRUE(ex->closed_by_peer);
    }
    // A client that never speaks is dropped after the handshake limit.
    const auto start = std::chrono::steady_clock::now();
    // Nothing is sent and the sending side stays open, so the server gets neither data nor an end
    // of stream, and only its own time limit can end this.
    auto silent = tolvarin::testing::exchange(port, "", false, 20s);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->closed_by_peer);
    // The drop must come no earlier than 9 s, and before the 20 s that exchange() allows.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    // The server is still there for well-behaved clients.
    auto got = tolvarin::testing::curl({"--socks5-hostname", proxy, url(http.port())});
    EXPECT_EQ(got.body, tolvarin::testing::HttpServer::kBody);
    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

TEST_F(Forward, DynamicRepliesWithTheCodeOfTheServersRefusal) {
    // A second key that this sshd lets open nothing but 127.0.0.1:1.
    tolvarin::testing::TempDir keys;
    const auto fenced = tolvarin::testing::make_user_key(keys.path(), "fenced", "ed25519");
    // sshd reads the authorized keys at each login, so a key added while it runs counts for the
    // next connection. The option in front of the key limits the forwarding targets of sessions
    // that log in with it.
    sshd.authorize("permitopen=\"127.0.0.1:1\" " + fenced.public_line);
    std::map<std::string, std::uint16_t> proxies;
    std::vector<std::string> ids;
    // The restriction belongs to the key used at login, so each key gets its own connection and
    // its own SOCKS5 port, found later by name.
    for (const auto& [name, key] :
         {std::pair{"open", sshd.key().private_text}, std::pair{"fenced", fenced.private_text}}) {
        const auto port = tolvarin::testing::free_port();
        ids.push_back(connect_with(key));
        ASSERT_TRUE(forward(ids.back(), {{"type", "Dynamic"}, {"data", {{"bindPort", port}}}}).ok);
        proxies[name] = port;
    }
    const std::string greeting("\x05\x01\x00", 3);
    const std::string method_ok("\x05\x00", 2);
    auto reply = [](int code) {
        return std::string("\x05", 1) + char(code) + std::string("\x00\x01\0\0\0\0\0\0", 8);
    };
    auto by_name = [](const std::string& host, std::uint16_t p) {
        return std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(p >> 8) +
               char(p & 0xFF);
    };
    struct Case {
        const char* name;
        const char* proxy;
        std::string request;
        int code;  // RFC 1928 section 6
    };
    // The name fails in the server's resolver without a query leaving the machine.
    const Case cases[] = {
        {"name that does not resolve", "open", by_name("no-such-host..invalid", 80), 4},
        {"port nobody listens on", "open", by_name("127.0.0.1", tolvarin::testing::free_port()), 5},
        {"target the server prohibits", "fenced", by_name("127.0.0.1", http.port()), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The code in the reply has to come from the reason the server gave for refusing the
        // channel: 4 for an unreachable host, 5 for a refused connection, 2 for a target the rules
        // forbid.
        auto ex = tolvarin::testing::exchange(proxies[c.proxy], greeting + c.request, true, 15s);
        ASSERT_TRUE(ex);
        EXPECT_EQ(ex->received, method_ok + reply(c.code));
        EXPECT_TRUE(ex->closed_by_peer);
    }
    // Many refusals at once, for long enough that the connection's latency probes (twice a
    // second) get their answers among them: the server refuses every probe too, and each
    // client must still hear the reason of its own refusal.
    std::atomic<int> asked{0};
    std::atomic<int> wrong{0};
    // At two probes a second, 1.5 s lets about three of them fall among the refusals.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                auto ex = tolvarin::testing::exchange(
                    proxies["fenced"], greeting + by_name("127.0.0.1", http.port()), true, 15s);
                // The threads only count; the checks are made on the main thread after all have
                // joined. An exchange that fails altogether counts as wrong as well.
                ++asked;
                if (!ex || ex->received != method_ok + reply(2)) ++wrong;
            }
        });
    }
    for (auto& t : clients) t.join();
    // Without this, a run in which no client got to ask would pass with zero wrong answers.
    EXPECT_GT(asked.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << asked.load() << " refusals";
    for (const auto& id : ids) EXPECT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

TEST_F(Forward, EveryKindPassesOnWhatTheTargetSaysFirst) {
    // The target speaks as soon as it is connected, and the client sends before it read
    // anything: both reach the channel before its socket is handed over.
    const std::string hello = "hello from the target\n";
    tolvarin::testing::EchoServer target(hello);
    ASSERT_NE(target.port(), 0);
    const auto local_port = tolvarin::testing::free_port();
    const auto socks_port = tolvarin::testing::free_port();
    const auto remote_port = tolvarin::testing::free_port();
    const Json rules[] = {
        local(local_port, target.port()),
        {{"type", "Dynamic"}, {"data", {{"bindPort", socks_port}}}},
        {{"type", "Remote"},
         {"data",
          {{"bindHost", "127.0.0.1"},
           {"bindPort", remote_port},
           {"host", "127.0.0.1"},
           {"port", target.port()}}}},
    };
    std::vector<std::string> ids;
    // A forwarding uses up its connection, so every rule gets one of its own.
    for (const auto& rule : rules) {
        ids.push_back(connect());
        ASSERT_TRUE(forward(ids.back(), rule).ok) << rule.dump();
    }
    // This is the three-byte greeting and the ten-byte connect request in one string, with the
    // target's port as the last two bytes.
    const std::string socks_connect =
        std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + char(target.port() >> 8) +
        char(target.port() & 0xFF);
    // Two bytes accept the method and ten report success, twelve in all, before any byte of the
    // target.
    const std::string socks_answer("\x05\x00\x05\x00\x00\x01\0\0\0\0\0\0", 12);
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string before;    // what the client sends ahead of its line
        std::string answered;  // what it gets ahead of the target's greeting
    };
    const Case cases[] = {
        {"local", local_port, "", ""},
        {"dynamic", socks_port, socks_connect, socks_answer},
        {"remote", remote_port, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line travels right behind the SOCKS5 request, so it may arrive while the channel is
        // still being opened. It must be neither lost nor taken as part of the handshake.
        auto ex = tolvarin::testing::exchange(c.port, c.before + "ping\n", true, 15s);
        ASSERT_TRUE(ex);
        EXPECT_EQ(ex->received, c.answered + hello + "ping\n");
        EXPECT_TRUE(ex->closed_by_peer) << "the half-close went through and back";
    }
    for (const auto& id : ids) EXPECT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

TEST_F(Forward, ManyConnectionsAtOnceKeepEveryByte) {
    // Many channels writing at once share what the connection takes; each stream must come
    // back whole and in order, none starved.
    tolvarin::testing::EchoServer target;
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    ASSERT_TRUE(forward(id, local(port, target.port())).ok);
    constexpr int kConnections = 32;
    constexpr std::size_t kBytes = 2 << 20;
    // The stream number sets each stream's starting value, so bytes that land in the wrong stream
    // show up. i * 131 alone repeats every 256 bytes, which would hide a block moved by that
    // distance; i >> 12 shifts the pattern every 4096 bytes. For stream 0, position 0 gives 0 and
    // position 4096 gives 1.
    auto byte_at = [](int stream, std::size_t i) {
        return static_cast<char>((i * 131 + static_cast<std::size_t>(stream) * 7 + (i >> 12)) &
                                 0xFF);
    };
    // Each client thread writes only its own element and the vector is never resized, so no lock
    // is needed.
    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> clients;
    for (int k = 0; k < kConnections; ++k) {
        // k is copied because the loop changes it while the threads run; what is captured by
        // reference outlives them, as they are joined in this scope.
        clients.emplace_back([&, k] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            timeval limit{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                failures[k] = "connect failed";
                ::close(fd);
                return;
            }
            // Sending and receiving need separate threads. The echo comes back while the upload is
            // still running, so a client that sent all 2 MiB first could fill the buffers in both
            // directions and block for good.
            std::thread writer([&, fd] {
                std::string chunk(64 * 1024, '\0');
                // kBytes is an exact multiple of the chunk, 32 times 64 KiB, so the last chunk
                // does not overshoot.
                for (std::size_t at = 0; at < kBytes; at += chunk.size()) {
                    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(k, at + i);
                    // A blocking send takes the whole chunk unless it fails or times out. The
                    // writer then just stops, and the reader reports the missing bytes.
                    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(chunk.size()))
                        return;
                }
                ::shutdown(fd, SHUT_WR);
            });
            std::size_t got = 0;
            char buf[64 * 1024];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                // After the first wrong byte the comparison stops but the reading goes on, so the
                // writer is not left blocked and the first position is the one reported.
                for (ssize_t i = 0; i < n && failures[k].empty(); ++i) {
                    if (buf[i] != byte_at(k, got + static_cast<std::size_t>(i)))
                        failures[k] = "wrong byte at " + std::to_string(got + i);
                }
                got += static_cast<std::size_t>(n);
            }
            // The join comes before the close because the writer still uses this descriptor; once
            // closed, its number could be given to another thread's socket.
            writer.join();
            ::close(fd);
            // A wrong byte already recorded is kept, as it says more than a short count.
            if (failures[k].empty() && got != kBytes)
                failures[k] = "got " + std::to_string(got) + " of " + std::to_string(kBytes);
        });
    }
    for (auto& t : clients) t.join();
    for (int k = 0; k < kConnections; ++k) EXPECT_EQ(failures[k], "") << "connection " << k;
    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

TEST_F(Forward, ClosingEndsTheConnectionsItCarries) {
    // Connections in the middle of an exchange end when their forwarding closes, whichever
    // thread carries them.
    tolvarin::testing::EchoServer target;
    const std::string socks_connect =
        std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + char(target.port() >> 8) +
        char(target.port() & 0xFF);
    struct Case {
        const char* name;
        bool socks;
    };
    for (const Case& c : {Case{"local", false}, Case{"dynamic", true}}) {
        SCOPED_TRACE(c.name);
        const std::string id = connect();
        const auto port = tolvarin::testing::free_port();
        ASSERT_TRUE(forward(id, c.socks ? Json{{"type", "Dynamic"}, {"data", {{"bindPort", port}}}}
                                        : local(port, target.port()))
                        .ok);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        timeval limit{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Reads until `want` bytes came or the stream ended.
        auto read_some = [fd](std::size_t want) {
            std::string got;
            char buf[256];
            while (got.size() < want) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            return got;
        };
        const std::string hello = (c.socks ? socks_connect : std::string()) + "ping\n";
        ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(hello.size()));
        // One round trip first proves that the channel is open and carrying data. The SOCKS5
        // client gets 12 bytes of answers ahead of the echo, so 17 are read and the first 12 cut
        // off.
        EXPECT_EQ(read_some((c.socks ? 12 : 0) + 5).substr(c.socks ? 12 : 0), "ping\n");
        ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        // errno is taken right after recv, before another call can change it.
        const int error = n < 0 ? errno : 0;
        // An orderly end and a reset both count as closed. EAGAIN or EWOULDBLOCK means the 15 s
        // ran out with the connection still open.
        EXPECT_TRUE(n == 0 || (n < 0 && error != EAGAIN && error != EWOULDBLOCK))
            << "the connection did not end with its forwarding: " << n << " " << error;
        ::close(fd);
    }
}

TEST_F(Forward, LocalToAPortNobodyListensOnClosesTheClientAndSaysWhy) {
    tolvarin::testing::LogCapture log;
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    const auto closed_port = tolvarin::testing::free_port();
    ASSERT_TRUE(forward(id, local(port, closed_port)).ok);
    // Twice: the listener stays up for the next connection after a failed open.
    for (int i = 0; i < 2; ++i) {
        // The client keeps its sending side open, so the end of the stream has to come from the
        // forwarding. It was accepted before the channel failed, which is why there is an exchange
        // with nothing in it rather than a refusal.
        auto ex = tolvarin::testing::exchange(port, "ping\n", false, 15s);
        ASSERT_TRUE(ex);
        EXPECT_EQ(ex->received, "");
        EXPECT_TRUE(ex->closed_by_peer);
    }
    // The text stops before the server's reason, so only the fixed part of the message is
    // compared.
    const std::string failed = "ssh forward `" + id +
                               "` open 127.0.0.1:" + std::to_string(closed_port) +
                               " failed: Failed to open resource: ssh channel: ";
    EXPECT_TRUE(tolvarin::testing::eventually([&] { return log.count(failed) == 2; }, 10s))
        << log.text();
    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

TEST_F(Forward, TakenPortFailsAndReleasesTheConnection) {
    tolvarin::testing::LogCapture log;
    // The HTTP server's port is taken here and, on this one machine, on the server too.
    const Json rules[] = {
        local(http.port(), http.port()),
        {{"type", "Dynamic"}, {"data", {{"bindPort", http.port()}}}},
        {{"type", "Remote"},
         {"data",
          {{"bindHost", "127.0.0.1"},
           {"bindPort", http.port()},
           {"host", "127.0.0.1"},
           {"port", 1}}}},
    };
    // The capture runs across all the rules, so the expected number of releases grows by one with
    // each. A connection left open by one rule makes its own check fail.
    std::size_t released = 0;
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.dump());
        const std::string id = connect();
        auto a = forward(id, rule);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json()["code"], "open-failed") << a.text;
        // A forward that fails to listen must leave nothing under its id, or a later close would
        // find a forwarding that never ran.
        EXPECT_EQ(call("ssh_forward_close", {{"id", id}}).json()["code"], "not-found")
            << "no entry is left";
        ++released;
        EXPECT_TRUE(tolvarin::testing::eventually(
            [&] { return log.count("disconnecting ssh connection") == released; }, 10s))
            << log.text();
    }
}

TEST_F(Forward, ConnectionEndClosesTheListenerButKeepsTheEntry) {
    const std::string id = connect();
    const auto port = tolvarin::testing::free_port();
    ASSERT_TRUE(forward(id, local(port, http.port())).ok);
    ASSERT_EQ(tolvarin::testing::curl({url(port)}).body, tolvarin::testing::HttpServer::kBody);
    // Ends the server side of the connection: this sshd and every process below it.
    ASSERT_GT(sshd.pid(), 0);
    // sshd serves each login from a process of its own, so killing the main one alone would leave
    // the connection up. The pid is checked first because kill() takes 0 to mean the caller's own
    // process group.
    kill_tree(sshd.pid());
    EXPECT_TRUE(
        tolvarin::testing::eventually([&] { return tolvarin::testing::refuses(port); }, 20s))
        << "the listener closes with its connection";
    // The entry outlives its listener until someone closes it, so this call succeeds where an
    // unknown id would get "not-found".
    auto closed = call("ssh_forward_close", {{"id", id}});
    EXPECT_TRUE(closed.ok) << closed.text;
}

TEST_F(Forward, RefusesBadSpecs) {
    const std::string id = connect();
    struct Case {
        const char* name;
        Json rule;
        const char* reason;
    };
    // Each rule breaks in one place, and the reason must name it: the variant, the missing field,
    // a port above 65535 (70000), or a value that is no object at all.
    const Case cases[] = {
        {"unknown type",
         {{"type", "Socks4"}, {"data", {{"bindPort", 1}}}},
         "unknown variant `Socks4`"},
        {"local without host",
         {{"type", "Local"}, {"data", {{"bindPort", 1}, {"port", 2}}}},
         "missing field `host`"},
        {"port out of range",
         {{"type", "Dynamic"}, {"data", {{"bindPort", 70000}}}},
         "expected u16"},
        {"not an object", "Local", "ForwardRule"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = forward(id, c.rule);
        EXPECT_FALSE(a.ok);
        // The message names the argument and the command, which places the refusal at the reading
        // of the arguments and not in the forwarding itself.
        EXPECT_NE(a.string().find("invalid args `spec` for command `ssh_forward`"),
                  std::string::npos)
            << a.text;
        EXPECT_NE(a.string().find(c.reason), std::string::npos) << a.text;
    }
    // Nothing was consumed by the refusals.
    auto ok = forward(id, local(tolvarin::testing::free_port(), http.port()));
    EXPECT_TRUE(ok.ok) << ok.text;
    ASSERT_TRUE(call("ssh_forward_close", {{"id", id}}).ok);
}

}  // namespace
}  // namespace tolvarin::conn
