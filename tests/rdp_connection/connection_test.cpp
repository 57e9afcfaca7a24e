// Connection set-up against real servers on 127.0.0.1 (xrdp with TLS, FreeRDP's shadow server
// with network-level authentication, tinyproxy and microsocks in front), and its error texts.
// Only the servers are third-party; every client byte is ours.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "rdp/commands/connect_command_error.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/session/io_actor.hpp"
#include "support/files.hpp"
#include "support/proxy_fixture.hpp"
#include "support/shadow_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_server.hpp"
#include "tessel/async/credssp_provider.hpp"

namespace tolvarin::rdp {
namespace {

namespace asio = boost::asio;
using command::CommandError;
using net::proxy::ResolvedProxy;
using tessel::connector::ConnectionError;

using Outcome = std::expected<ConnectedSession, CommandError>;

// One loop for the whole program: connected sessions keep sockets of it after a call.
asio::io_context& test_io() {
    // Built on first use and kept until the program exits. An asio socket must not outlive its
    // io_context, so a loop local to one call would be gone while the returned session still held
    // its socket.
    static asio::io_context io;
    return io;
}

// Runs rdp_connect under `limit`, as the session task does; none when the limit struck.
std::optional<Outcome> connect(ConnectInputs in,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
    using namespace asio::experimental::awaitable_operators;
    auto& io = test_io();
    // A run() that runs out of work leaves the loop stopped. Without restart() the next run()
    // would return at once, the coroutine would never start and future.get() would wait for ever.
    io.restart();
    // The coroutine uses this function's in and limit by reference. That holds because io.run()
    // below carries it to its end before the function returns.
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<Outcome>> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            // The first branch to finish wins and the other is cancelled: index 0 is the
            // connection's result, index 1 the timer. A failed connection is returned as a value,
            // so it wins as well and ends the wait at once.
            auto r = co_await (rdp_connect(std::move(in)) || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) co_return std::nullopt;
            // Answered as the start command answers it, so the checks read what the user reads.
            auto connected = std::move(std::get<0>(r));
            if (!connected) co_return Outcome(std::unexpect, to_command_error(connected.error()));
            co_return Outcome(std::move(*connected));
        },
        asio::use_future);
    // Returns only when the loop has no work left, so anything else still pending on this shared
    // loop would hold up the call.
    io.run();
    return future.get();
}

// The default user and password are the pair the shadow server accepts. Network-level
// authentication keeps its default, which is on. Server keys are pinned under the data directory,
// so calls that share one also share pins.
ConnectInputs inputs(std::uint16_t port, const tolvarin::testing::TempDir& data,
                     std::string user = "tester", std::string password = "Sh4dow-pw") {
    ConnectInputs in;
    in.session_id = "s1";
    in.host = "127.0.0.1";
    in.port = port;
    in.username = std::move(user);
    in.password = core::SecretString{std::move(password)};
    in.width = 1024;
    in.height = 768;
    in.data_dir = data.path();
    return in;
}

// Three routes lead to one server with one data directory. The direct route comes first and pins
// the key; the two proxied ones must then be accepted against that pin, since the server's host
// and port stay the same whichever way it is reached. Only the direct route goes on to run the I/O
// actor.
TEST(RdpConnectXrdp, ReachesTheActiveStageDirectlyAndThroughEachProxy) {
    tolvarin::testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    tolvarin::testing::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.started()) << "tinyproxy (Debian package tinyproxy)";
    tolvarin::testing::Microsocks microsocks("alice", "wonder");
    ASSERT_TRUE(microsocks.started()) << "microsocks (Debian package microsocks)";
    tolvarin::testing::TempDir data;

    struct Route {
        const char* name;
        std::optional<ResolvedProxy> proxy;
    };
    // The SOCKS row must carry the same credentials microsocks was started with above; tinyproxy
    // is used without any.
    const Route routes[] = {
        {"direct", std::nullopt},
        {"tinyproxy", ResolvedProxy::http(false, tinyproxy.port(), std::nullopt, std::nullopt,
                                          "127.0.0.1", false)},
        {"microsocks", ResolvedProxy::socks5(true, microsocks.port(), "alice",
                                             core::SecretString{"wonder"}, "127.0.0.1", false)},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        auto in = inputs(server.port(), data);
        in.proxy = route.proxy;
        auto got = connect(std::move(in));
        ASSERT_TRUE(got.has_value()) << "time limit";
        ASSERT_TRUE(got->has_value()) << got->error().to_string() << "\n" << server.log_tail();
        // Two layers are opened here, the optional for the time limit and the expected for the
        // connection, and both were asserted just above.
        auto& s = **got;
        EXPECT_EQ(s.connection.desktop_size, (tessel::connector::DesktopSize{1024, 768}));
        EXPECT_EQ(s.connection.compression_type, std::nullopt);
        // A fresh session starts numbering at 1 with nothing sent or acknowledged yet, hence the
        // two zeros.
        EXPECT_EQ(s.counters.next_seq->load(), 1u);
        EXPECT_EQ(s.counters.acked_seq->load(), 0u);
        EXPECT_EQ(s.counters.sent_seq->load(), 0u);
        ASSERT_NE(s.framed, nullptr);
        if (route.proxy) continue;

        // The session's I/O actor takes over the TLS transport: xrdp's first drawing of its
        // login screen arrives as whole frames.
        auto& io = test_io();
        // connect() left the loop stopped when its run() ended, so it has to be restarted before
        // the actor can make progress.
        io.restart();
        auto [pdu_tx, pdu_rx] = session::make_pdu_channel(io.get_executor());
        auto [write_tx, write_rx] = session::make_write_queue(io.get_executor());
        bool ended = false;
        std::string id = "s1";  // named: g++ 12 mishandles temporary coroutine arguments
        // The transport moves into the actor, so s.framed must not be used after this. The handler
        // sets ended whether the actor returned or threw; the flag says only that it is over.
        asio::co_spawn(io,
                       session::io_actor(std::move(s.framed), std::move(id), std::move(pdu_tx),
                                         std::move(write_rx)),
                       [&](const std::exception_ptr&) { ended = true; });
        std::optional<session::PduResult> first;
        // One deadline serves both waits: time spent waiting for the first frame is no longer
        // available for the shutdown further down.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // This thread also drives the loop, so a blocking receive would starve the actor. Polling
        // alternates with 10 ms slices of loop time and stops at the first result, be it a frame
        // or an error.
        while (!(first = pdu_rx.try_recv()) && std::chrono::steady_clock::now() < limit)
            io.run_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(first.has_value()) << "no frame from xrdp";
        ASSERT_TRUE(first->has_value()) << first->error().to_string();
        {
            // Moving the sender into a local of this block destroys it at the closing brace. With
            // its only writer gone the queue closes, and that is what the actor is expected to end
            // on.
            auto closing = std::move(write_tx);
        }
        while (!ended && std::chrono::steady_clock::now() < limit)
            io.run_for(std::chrono::milliseconds(10));
        // Checked here because the actor's handler refers to this iteration's flag and must have
        // run before the flag goes out of scope.
        EXPECT_TRUE(ended);
    }
    // First use pinned the key once, for this host and port.
    const auto pins = tolvarin::testing::read_lines(data.path() / "rdp_known_hosts");
    // front() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(pins.empty());
    const std::string& line = pins.front();
    // rfind with position 0 can match only at the start, which makes it a prefix test. The digest
    // after SHA256: depends on the server's key and is not compared.
    EXPECT_EQ(line.rfind("127.0.0.1:" + std::to_string(server.port()) + " SHA256:", 0), 0u) << line;
}

// All three cases use one server, so what differs between them is only the client's input. The two
// refusals must come back as different kinds: a bad password is an authentication failure, while a
// mismatch of security protocols is a connection failure.
TEST(RdpConnectShadow, AuthenticatesRefusesAWrongPasswordAndRefusesTlsOnly) {
    tolvarin::testing::ShadowServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    tolvarin::testing::TempDir data;

    {
        SCOPED_TRACE("right password");
        auto got = connect(inputs(server.port(), data));
        ASSERT_TRUE(got.has_value()) << "time limit";
        ASSERT_TRUE(got->has_value()) << got->error().to_string() << "\n" << server.log_tail();
        // Unlike with xrdp, the requested 1024 by 768 is not expected back; it is enough that the
        // server reported a usable size.
        EXPECT_GT((*got)->connection.desktop_size.width, 0);
        EXPECT_GT((*got)->connection.desktop_size.height, 0);
    }
    {
        SCOPED_TRACE("wrong password");
        auto got = connect(inputs(server.port(), data, "tester", "not-the-password"));
        ASSERT_TRUE(got.has_value()) << "time limit";
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().kind(), CommandError::Kind::Authentication);
        // The detail opens with the name of the security status, and the description after it is
        // left open.
        EXPECT_EQ(got->error().detail().rfind("SEC_E_LOGON_DENIED: ", 0), 0u)
            << got->error().detail();
        // The text shown to the user must never contain what was typed as the password.
        EXPECT_EQ(got->error().to_string().find("not-the-password"), std::string::npos);
    }
    {
        SCOPED_TRACE("TLS only");
        auto in = inputs(server.port(), data);
        // Without CredSSP the client offers less than this server demands, so the attempt ends in
        // the negotiation, before the correct password could play any part.
        in.enable_credssp = false;
        auto got = connect(std::move(in));
        ASSERT_TRUE(got.has_value()) << "time limit";
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().kind(), CommandError::Kind::Connect);
        EXPECT_EQ(got->error().detail().rfind("Negotiation: ", 0), 0u) << got->error().detail();
    }
}

TEST(RdpConnectFaults, AStallingListenerIsBoundedAndAClosedOneIsMapped) {
    asio::io_context listener_io;
    // Port 0 lets the kernel pick a free port. The acceptor listens as soon as it is built, and
    // its loop is never run, so no code on this side ever accepts or answers.
    asio::ip::tcp::acceptor acceptor(listener_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    tolvarin::testing::TempDir data;

    // Accepted by the kernel's backlog, never answered: only the caller's limit ends it.
    const auto start = std::chrono::steady_clock::now();
    auto got = connect(inputs(port, data), std::chrono::seconds(1));
    const auto took = std::chrono::steady_clock::now() - start;
    // An empty optional means the timer won; a connection error would have been a value.
    EXPECT_FALSE(got.has_value());
    // The cancelled branch still has to finish before connect() returns, so a step that ignored
    // cancellation would show up here as a long delay. Ten seconds against a limit of one leaves
    // room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10));

    // Nothing listens: a refusal keeps its variant under the TCP text.
    acceptor.close();
    auto refused = connect(inputs(port, data));
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    // A refusal is kept apart from the general Connect kind, so the caller can tell it from other
    // failures.
    EXPECT_EQ(refused->error().kind(), CommandError::Kind::ConnectRefused);
    EXPECT_EQ(refused->error().detail().rfind(
                  "TCP connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused: ", 0),
              0u)
        << refused->error().detail();
}

// Each row is checked at two levels: the kind and message of the connection error, then the
// command error made from it. The answer has fewer kinds, so several map together, but the text
// must pass through unchanged.
TEST(RdpConnectErrors, MapsEachKindWithItsChainText) {
    using tessel::async::ProviderError;
    using K = RdpConnectError::Kind;
    struct Row {
        const char* name;
        RdpConnectError error;
        K kind;
        CommandError::Kind answer;
        std::string text;
    };
    // The provider error is attached as the source as well as written into the text. The second
    // status is optional and, when given, adds the "; status is" part to the message.
    auto credssp = [](std::uint32_t status, std::optional<std::uint32_t> nt = std::nullopt) {
        ProviderError p{status, "the description", nt};
        return RdpConnectError::connector(
            ConnectionError::credssp("CredSSP", {p.to_string()}).with_source(p));
    };
    auto tcp = [](net::ConnectError::Kind kind) {
        return RdpConnectError::tcp("h:1", net::ConnectError::make(kind, "the step"));
    };
    // Security statuses split three ways: a denied logon is an authentication failure, a clock
    // difference a connection failure, and a status with no case of its own an internal error. A
    // CredSSP failure with no provider error behind it, as in "no provider", counts as internal
    // too.
    const Row rows[] = {
        {"end of stream",
         RdpConnectError::connector(ConnectionError::custom("read frame by hint")
                                        .with_source(tessel::stream::IoError::not_enough_bytes())),
         K::Protocol, CommandError::Kind::Connect,
         "[read frame by hint] custom error, caused by: not enough bytes"},
        {"negotiation",
         RdpConnectError::connector(ConnectionError::negotiation("negotiation", {{5}})),
         K::Protocol, CommandError::Kind::Connect,
         "Negotiation: server requires Enhanced RDP Security with CredSSP"},
        {"logon denied", credssp(0x8009030C, 0xC000006D), K::Authentication,
         CommandError::Kind::Authentication,
         "SEC_E_LOGON_DENIED: the description; status is STATUS_LOGON_FAILURE"},
        {"time skew", credssp(0x80090324), K::Security, CommandError::Kind::Connect,
         "SEC_E_TIME_SKEW: the description"},
        {"other status", credssp(0x80090302), K::SecurityInternal,
         CommandError::Kind::InternalError,
         tessel::async::status_name(0x80090302) + ": the description"},
        {"no provider",
         RdpConnectError::connector(ConnectionError::credssp("CredSSP", {"no ticket"})),
         K::SecurityInternal, CommandError::Kind::InternalError, "no ticket"},
        {"access denied", RdpConnectError::connector(ConnectionError::access_denied("CredSSP")),
         K::AccessDenied, CommandError::Kind::PermissionDenied, "AccessDenied"},
        {"reason", RdpConnectError::connector(ConnectionError::reason("server", "gone")),
         K::Protocol, CommandError::Kind::Connect, "[server] reason: gone"},
        {"general", RdpConnectError::connector(ConnectionError::general("x")), K::Protocol,
         CommandError::Kind::Connect, "[x] general error"},
        {"tcp refused", tcp(net::ConnectError::Kind::ConnectRefused), K::Tcp,
         CommandError::Kind::ConnectRefused, "TCP connect to h:1: Connection refused: the step"},
        {"tcp proxy", tcp(net::ConnectError::Kind::Proxy), K::Tcp, CommandError::Kind::ProxyConnect,
         "TCP connect to h:1: Proxy connect failed: the step"},
        // Our own socket step still fails the connection, not the program.
        {"tcp local step", tcp(net::ConnectError::Kind::Io), K::Tcp, CommandError::Kind::Connect,
         "TCP connect to h:1: Unknown error: the step"},
        {"key changed", RdpConnectError::key_changed("the key changed"), K::KeyChanged,
         CommandError::Kind::Connect, "the key changed"},
        {"tls", RdpConnectError::tls("handshake failed"), K::Tls, CommandError::Kind::InternalError,
         "upgrade tls: handshake failed"},
        {"server key", RdpConnectError::server_key(), K::ServerKey,
         CommandError::Kind::InternalError, "extract server pubkey: the value is None"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.message(), row.text);
        // Converted from the same error object, so a change to the message shows up in both text
        // checks, while a change to the mapping shows up only in the kind.
        const auto answered = to_command_error(row.error);
        EXPECT_EQ(answered.kind(), row.answer);
        EXPECT_EQ(answered.detail(), row.text);
    }
    // The raw chain keeps the step name in brackets and repeats the reason as its cause. The
    // negotiation row above shows the form the user gets, which has the reason once.
    EXPECT_EQ(write_error_chain(ConnectionError::negotiation("nego", {{2}})),
              "[nego] negotiation failure: server only supports Standard RDP Security, caused by: "
              "server only supports Standard RDP Security");
}

TEST(RdpConnectIdentity, ClientNameDirectoryConfigurationAndDrives) {
    // An absent name, an empty one and one that is not valid UTF-8 (the byte 0xff never occurs in
    // it) fall back to the fixed name. The 35-character name comes back whole, so nothing is cut
    // to length here.
    EXPECT_EQ(client_name_from(std::nullopt), "Tolvarin");
    EXPECT_EQ(client_name_from(std::string{}), "Tolvarin");
    EXPECT_EQ(client_name_from(std::string("bad\xff")), "Tolvarin");
    EXPECT_EQ(client_name_from(std::string("a-very-long-machine-name-kept-whole")),
              "a-very-long-machine-name-kept-whole");
    // The real name depends on the machine running the test, so only its presence can be checked.
    EXPECT_FALSE(client_name().empty());

    ::unsetenv("SystemRoot");
    // The variable is cleared first because the environment may already have it. It is looked up
    // on each call, which is why the two checks can differ within one process.
    EXPECT_EQ(client_dir(), "C:\\Windows\\System32\\mstscax.dll");
    ::setenv("SystemRoot", "D:\\Win", 1);
    EXPECT_EQ(client_dir(), "D:\\Win\\System32\\mstscax.dll");
    ::unsetenv("SystemRoot");

    tolvarin::testing::TempDir data;
    // Nothing connects in this test; the port is only a filler for the configuration.
    auto in = inputs(1, data);
    const auto c = build_config(in, "host", "dir");
    EXPECT_TRUE(c.enable_tls);
    EXPECT_TRUE(c.enable_credssp);
    EXPECT_EQ(c.client_build, 20260130u);
    // No compression is asked for, which agrees with the xrdp test finding none on the live
    // connection.
    EXPECT_EQ(c.compression_type, std::nullopt);
    EXPECT_EQ(c.performance_flags.bits, 0x86u);
    EXPECT_EQ(c.platform, 1);
    EXPECT_TRUE(c.autologon);
    // Must stop the test when empty, because the next lines read through the optional.
    ASSERT_TRUE(c.bitmap.has_value());
    EXPECT_EQ(c.bitmap->color_depth, 32u);
    EXPECT_TRUE(c.bitmap->lossy_compression);

    std::filesystem::create_directory(data.path() / "folder");
    std::ofstream(data.path() / "file") << "x";
    std::filesystem::create_directory_symlink(data.path() / "folder", data.path() / "link");
    // One path of each sort: a plain file, a directory, a path that does not exist and a link to a
    // directory.
    const std::vector<std::string> paths = {
        (data.path() / "file").string(), (data.path() / "folder").string(),
        (data.path() / "missing").string(), (data.path() / "link").string()};
    // Files and missing paths are dropped without failing the rest, and the survivors keep their
    // input order. The link is followed to see that it is a directory but is kept under its own
    // path, not its target's.
    const auto kept = load_initial_drives(paths, "s1");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], data.path() / "folder");
    EXPECT_EQ(kept[1], data.path() / "link");
}

TEST(RdpConnectSocket, APeerThatStopsAnsweringEndsTheConnectionWithinItsLimit) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket s(io);
    // Completes before accept() is called, because the kernel finishes the handshake for a
    // listening socket; one thread can therefore play both sides.
    s.connect(acceptor.local_endpoint());
    // Has to stay in scope to the end: closing it would end the connection from the other side,
    // and the writes would fail for a reason other than the limit.
    auto peer = acceptor.accept();  // never reads

    // The product's values are on the socket.
    ASSERT_TRUE(set_dead_peer_limits(s).has_value());
    const int fd = s.native_handle();
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
    EXPECT_EQ(v, 1);
    unsigned t = 0;
    // getsockopt writes the size it used back into len, so it is set again for the next option.
    len = sizeof t;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t, &len), 0);
    EXPECT_EQ(t, DeadPeerLimits{}.user_timeout_ms);

    // With a short limit, a peer that takes nothing more fails our writes instead of leaving
    // them pending for ever.
    ASSERT_TRUE(set_dead_peer_limits(s, {1, 1, 1, 1000}).has_value());
    // On a blocking socket a write would sit in the kernel once the buffers are full, and the
    // deadline in the loop could not be checked.
    s.non_blocking(true);
    std::vector<std::uint8_t> chunk(1 << 16, 0x55);
    boost::system::error_code ec;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Success and would_block both mean the connection still stands. The first writes fill the
    // send buffer and the peer's receive buffer; after that would_block repeats until the kernel
    // gives up.
    while (!ec || ec == asio::error::would_block) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the connection never ended";
        ec = {};
        s.write_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block) {
            // Waits up to 100 ms for room instead of spinning. It also returns early when the
            // socket fails, and its result can be ignored because the next write reports the
            // error.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
        }
    }
    // The peer's kernel still answers probes, so keepalive alone would not end this.
    // TCP_USER_TIMEOUT also covers data held back by a full receiver, and it closes the connection
    // with exactly this error.
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
}

}  // namespace
}  // namespace tolvarin::rdp
