// TCP connects and proxy tunnels: HTTP CONNECT byte for byte against a scripted listener,
// then real tinyproxy (Basic authentication), dante (SOCKS5) and microsocks (SOCKS5 with
// username and password) carrying ssh_connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/ssh/auth/driver.hpp"
#include "conn/ssh/engine/client_config.hpp"
#include "conn/ssh/engine/session.hpp"
#include "conn/ssh/route/connect.hpp"
#include "conn/ssh_fixtures.hpp"
#include "core/runtime.hpp"
#include "net/command/connect_command_error.hpp"
#include "net/connect.hpp"
#include "shell/testing/test_app.hpp"
#include "support/command_app.hpp"
#include "support/proxy_fixture.hpp"
#include "support/sshd_fixture.hpp"

namespace tolvarin::conn::ssh::transport {
namespace {

using namespace std::chrono_literals;
using net::proxy::ResolvedProxy;
// The general connection helpers, used here for the SSH hops.
using namespace ::tolvarin::net;

// Accepts one connection, records the request head, answers `reply` and closes.
class ScriptedProxy {
  public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns: the kernel queues it until accept runs.
    explicit ScriptedProxy(std::string reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the port at 0, which asks the kernel for a free one;
        // getsockname below reads back which one it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread holds `this`, so the object must stay at its address. The std::thread member
        // and the declared destructor rule out both copying and moving it.
        thread_ = std::thread([this, reply = std::move(reply)] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char ch = 0;
            // Reading byte by byte stops exactly at the blank line that ends the head. A closed or
            // failed connection also ends the loop and leaves a partial request for the comparison
            // to show.
            while (!request_.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1)
                request_.push_back(ch);
            // The client may already have hung up, for example after refusing an oversized head.
            // MSG_NOSIGNAL turns that into an error return where SIGPIPE would end the test
            // process.
            [[maybe_unused]] auto n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            // Linger a moment, as a real proxy does, instead of closing under the client's feet;
            // the client needs none of it (it has the reply and the end of stream), so this is
            // no wait for an event and its length does not matter.
            std::this_thread::sleep_for(200ms);
            ::close(c);
        });
    }
    // Shutting the listener down wakes a thread still waiting in accept, which then returns on the
    // negative result; otherwise the join would hang when no client ever came.
    ~ScriptedProxy() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Joining first makes the recorded text complete and safe to read without a lock. Call it only
    // after a client has connected, since the join otherwise waits for one.
    [[nodiscard]] std::string request() {
        thread_.join();
        // Puts an empty thread in place of the finished one, because the destructor, or a second
        // call, joins again and join() throws on a thread that is not joinable.
        thread_ = std::thread([] {});
        return request_;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

struct Tunnel {
    // Default construction means success, so open() assigns it only on failure; `first_bytes` then
    // stays empty.
    std::expected<void, command::CommandError> result;
    std::string first_bytes;  // what the tunnel gave first (up to 6 bytes)
};

// Both parameters are taken by value so that the coroutine frame owns them. The pointer to `proxy`
// and the reference to `flag` passed on below stay valid across suspensions for that reason.
boost::asio::awaitable<Tunnel> open(ResolvedProxy proxy, ConnectTarget target) {
    bool flag = false;
    auto r = co_await tcp_connect(&proxy, std::move(target), flag, false);
    Tunnel t;
    if (!r) {
        // Converted to the command layer's error so that the tests compare the code and text a
        // command would answer with.
        t.result = std::unexpected(to_command_error(r.error()));
        co_return t;
    }
    // Six bytes are enough to recognise `SSH-2.`, the start of a server's banner.
    std::string buf(6, '\0');
    boost::system::error_code ec;
    std::size_t n = 0;
    // The stream is a variant: either a plain socket or, as its second alternative, a pointer to
    // another stream type, here reached through an https proxy. Both branches read the same way.
    // redirect_error stores an early end of stream in `ec`, where it would otherwise throw.
    if (auto* socket = std::get_if<tcp::socket>(&r->stream)) {
        n = co_await boost::asio::async_read(
            *socket, boost::asio::buffer(buf),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    } else {
        n = co_await boost::asio::async_read(
            *std::get<1>(r->stream), boost::asio::buffer(buf),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    // Cuts the buffer to what arrived, so a tunnel that closed early shows as a shorter string and
    // not as padding zeros.
    buf.resize(n);
    t.first_bytes = buf;
    co_return t;
}

// Bridges from the test thread to the shared runtime: the coroutine runs on a strand there while
// this thread waits on the future. Each tunnel calls start() again, so repeated calls have to be
// harmless.
Tunnel run_open(ResolvedProxy proxy, ConnectTarget target) {
    runtime::start();
    auto fut =
        boost::asio::co_spawn(boost::asio::make_strand(runtime::io()),
                              open(std::move(proxy), std::move(target)), boost::asio::use_future);
    EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
    return fut.get();
}

ResolvedProxy http_proxy(std::uint16_t port, std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> password = std::nullopt) {
    // The first argument selects plain http; true would make it an https proxy.
    return ResolvedProxy::http(false, port, std::move(user), std::move(password), "127.0.0.1",
                               false);
}

TEST(HttpConnect, RequestCarriesAuthorityAndCredentialsExactly) {
    struct Case {
        std::string host;
        std::optional<std::string> user, password;
        std::string expected;
    };
    // Basic credentials are the base64 of user, colon and password: `alice:pw` gives YWxpY2U6cHc=
    // and, without a password, `alice:` gives YWxpY2U6. A password without a user sends no header
    // at all. The IPv6 address is bracketed in both places so that its colons cannot be confused
    // with the one before the port.
    const Case cases[] = {
        {"srv", "alice", "pw",
         "CONNECT srv:22 HTTP/1.1\r\nHost: srv:22\r\nProxy-Authorization: Basic "
         "YWxpY2U6cHc=\r\n\r\n"},
        {"srv", "alice", std::nullopt,
         "CONNECT srv:22 HTTP/1.1\r\nHost: srv:22\r\nProxy-Authorization: Basic YWxpY2U6\r\n\r\n"},
        {"srv", std::nullopt, "pw", "CONNECT srv:22 HTTP/1.1\r\nHost: srv:22\r\n\r\n"},
        {"2001:db8::1", std::nullopt, std::nullopt,
         "CONNECT [2001:db8::1]:22 HTTP/1.1\r\nHost: [2001:db8::1]:22\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The reply carries banner bytes after the head because open() waits for six bytes from
        // the tunnel.
        ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\nSSH-2.0");
        auto t = run_open(http_proxy(proxy.port(), c.user, c.password), {c.host, 22});
        EXPECT_TRUE(t.result.has_value());
        // Compares the whole request, so an extra header or a changed order fails too.
        EXPECT_EQ(proxy.request(), c.expected);
    }
}

TEST(HttpConnect, AnswersAreJudgedByTheirStatusAndTheTunnelStartsAfterTheHead) {
    struct Case {
        std::string reply;
        // An expected text without the common prefix, which is added in the check because it
        // contains the port of the current listener.
        std::string error;  // empty: success
        std::string first_bytes;
    };
    const std::string prefix = "Proxy connect failed: http proxy 127.0.0.1:";
    // If the Content-Length of 5 were honoured, the client would swallow `SSH-2` and the tunnel
    // would begin with `.0`. Status 300 is the first value above the accepted range. A status that
    // is not a number, or is missing, fails with the status line quoted. A head cut off before its
    // blank line is an early end, and 70000 bytes without one exceed the size limit.
    const Case cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\nSSH-2.0", "", "SSH-2."},
        // A 2xx answer has no body: what follows the head belongs to the tunnel.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nSSH-2.0", "", "SSH-2."},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nSSH-2.0", "", "SSH-2."},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "CONNECT failed: HTTP/1.1 407 Proxy Authentication Required", ""},
        {"HTTP/1.1 300 Multiple\r\n\r\n", "CONNECT failed: HTTP/1.1 300 Multiple", ""},
        {"HTTP/1.1 abc\r\n\r\n", "CONNECT failed: HTTP/1.1 abc", ""},
        {"HTTP/1.1\r\n\r\n", "CONNECT failed: HTTP/1.1", ""},
        {"HTTP/1.1 200 OK\r\n", "read CONNECT response: early eof", ""},
        {std::string(70000, 'x'), "CONNECT response header too large", ""},
    };
    for (const auto& c : cases) {
        // Shortened so that the case of 70000 characters does not flood a failure message.
        SCOPED_TRACE(c.reply.substr(0, 40));
        ScriptedProxy proxy(c.reply);
        auto t = run_open(http_proxy(proxy.port()), {"srv", 22});
        if (c.error.empty()) {
            EXPECT_TRUE(t.result.has_value()) << t.result.error().to_string();
            EXPECT_EQ(t.first_bytes, c.first_bytes);
        } else {
            ASSERT_FALSE(t.result.has_value());
            EXPECT_EQ(t.result.error().code(), "proxy-connect");
            EXPECT_EQ(t.result.error().to_string(),
                      prefix + std::to_string(proxy.port()) + ": " + c.error);
        }
    }
}

TEST(ProxyRouteKey, NamesSchemeUserHostAndPortButNeverThePassword) {
    // The password `secret` is passed in but absent from the key. In the next check an empty user
    // counts as no user, so no `@` appears.
    EXPECT_EQ(proxy_route_key(ResolvedProxy::http(true, 3128, "u", "secret", "p", false)),
              "https://u@p:3128");
    EXPECT_EQ(proxy_route_key(ResolvedProxy::http(false, 3128, "", "secret", "p", false)),
              "http://p:3128");
    // The flag separates socks5h from socks5 in the key, so the two variants never share a route
    // even with the same host and port.
    EXPECT_EQ(
        proxy_route_key(ResolvedProxy::socks5(true, 1080, std::nullopt, std::nullopt, "s", false)),
        "socks5h://s:1080");
    EXPECT_EQ(proxy_route_key(ResolvedProxy::socks5(false, 1080, "v", "x", "s", false)),
              "socks5://v@s:1080");
    EXPECT_EQ(proxy_command_route_key("nc %h %p"), proxy_command_route_key("nc %h %p"));
    // One extra space already gives another key: the command is compared as written, without
    // normalising it.
    EXPECT_NE(proxy_command_route_key("nc %h %p"), proxy_command_route_key("nc %h  %p"));
    // Even a command of one character gives a key of 68, so the length does not depend on the
    // command.
    EXPECT_EQ(proxy_command_route_key("x").size(), 4u + 64u);
}

TEST(ProxyRoute, UnreachableProxyIsAProxyConnectError) {
    // Nothing is expected to listen on this port, so the TCP connect itself fails. The message
    // then says `proxy` and not `http proxy`, which marks a failure before any CONNECT was sent.
    const auto port = tolvarin::testing::free_port();
    auto t = run_open(http_proxy(port), {"srv", 22});
    ASSERT_FALSE(t.result.has_value());
    EXPECT_EQ(t.result.error().code(), "proxy-connect");
    EXPECT_TRUE(t.result.error().to_string().starts_with(
        "Proxy connect failed: proxy 127.0.0.1:" + std::to_string(port) + ": "))
        << t.result.error().to_string();
}

// Provides a private HOME, the command application and a real sshd with one authorised key, so
// that each test only has to start its proxy. A fatal failure in SetUp skips the test body, which
// can therefore rely on sshd running.
struct ProxiedSsh : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(app.state().manage(manager));
        // Lets the first contact with the new server record its host key without a question, which
        // nobody could answer here.
        testing::write_text(home.home() / ".ssh/config", "StrictHostKeyChecking accept-new\n");
        ch = app.new_channel_id();
        ASSERT_TRUE(sshd.started());
        key = tolvarin::testing::make_user_key(sshd.dir(), "k", "ed25519");
        sshd.authorize(key.public_line);
    }
    // Runs the real ssh_connect command with the given transport. Reuse is off so that each call
    // opens its own connection through the proxy; otherwise a wrong password could go unnoticed
    // behind a session opened earlier.
    shell::testing::Answer connect_via(shell::Json transport) {
        return app.call("ssh_connect",
                        {{"host", "127.0.0.1"},
                         {"port", sshd.port()},
                         {"user", sshd.user()},
                         {"reuse", false},
                         {"auth", {{"type", "PrivateKey"}, {"data", {{"key", key.private_text}}}}},
                         {"transport", transport},
                         {"ch", tolvarin::testing::CommandApp::channel_ref(ch)}},
                        "main", 60s);
    }
    // Declared first, so HOME points at the temporary tree before the application and sshd are
    // built and is restored only after they are destroyed.
    testing::SshHome home;
    tolvarin::testing::CommandApp app;
    std::shared_ptr<SshManager> manager = std::make_shared<SshManager>();
    std::uint32_t ch = 0;
    tolvarin::testing::Sshd sshd;
    tolvarin::testing::UserKey key;
};

TEST_F(ProxiedSsh, TinyproxyWithBasicAuthenticationCarriesTheSession) {
    tolvarin::testing::Tinyproxy proxy(std::pair<std::string, std::string>{"alice", "wonder"});
    ASSERT_TRUE(proxy.started());
    auto endpoint = [&](const char* password) {
        return shell::Json{{"type", "HttpProxy"},
                           {"data",
                            {{"host", "127.0.0.1"},
                             {"port", proxy.port()},
                             {"user", "alice"},
                             {"password", password}}}};
    };
    auto ok = connect_via(endpoint("wonder"));
    EXPECT_TRUE(ok.ok) << ok.text;
    // Same proxy and server as the success above, so the password is the only difference.
    auto refused = connect_via(endpoint("wrong"));
    EXPECT_EQ(refused.json()["code"], "proxy-connect") << refused.text;
    // Stops after `HTTP/1.` because the minor version in the proxy's answer does not matter here.
    EXPECT_NE(refused.json()["message"].get<std::string>().find("CONNECT failed: HTTP/1."),
              std::string::npos)
        << refused.text;
}

TEST_F(ProxiedSsh, DanteSocks5CarriesTheSessionAndReportsARefusedTarget) {
    tolvarin::testing::Dante proxy;
    ASSERT_TRUE(proxy.started());
    const shell::Json endpoint = {{"type", "Socks5Proxy"},
                                  {"data", {{"host", "127.0.0.1"}, {"port", proxy.port()}}}};
    auto ok = connect_via(endpoint);
    EXPECT_TRUE(ok.ok) << ok.text;

    // The proxy is up but the target port has no listener, so the failure comes from the proxy's
    // answer and not from reaching the proxy.
    ConnectTarget dead{"127.0.0.1", tolvarin::testing::free_port()};
    auto t = run_open(
        ResolvedProxy::socks5(true, proxy.port(), std::nullopt, std::nullopt, "127.0.0.1", false),
        dead);
    ASSERT_FALSE(t.result.has_value());
    // The prefix appears twice on purpose: the outer part names the proxy, and the inner one is
    // the complete text of the step that failed.
    EXPECT_TRUE(t.result.error().to_string().starts_with(
        "Proxy connect failed: socks5 proxy 127.0.0.1:" + std::to_string(proxy.port()) +
        ": Proxy connect failed: socks5 connect: "))
        << t.result.error().to_string();
}

TEST_F(ProxiedSsh, Socks5UsernameAndPasswordAreCheckedByTheProxy) {
    tolvarin::testing::Microsocks proxy("alice", "wonder");
    ASSERT_TRUE(proxy.started());
    struct Case {
        std::optional<std::string> user, password;
        std::string failure;  // empty: the session is carried
    };
    // The two failures belong to different steps. A wrong or missing password fails after the
    // username method was agreed on; without a user the proxy and the client find no common
    // method. A password without a user is not offered, so the last row fails like the one before
    // it.
    const Case cases[] = {
        {"alice", "wonder", ""},
        {"alice", "wrong", "socks5 handshake: password authentication failed"},
        {"bob", "wonder", "socks5 handshake: password authentication failed"},
        // Without a password an empty one is sent.
        {"alice", std::nullopt, "socks5 handshake: password authentication failed"},
        // Without a user only "no authentication" is offered, which this proxy refuses.
        {std::nullopt, std::nullopt, "socks5 handshake: no acceptable auth methods"},
        {std::nullopt, "wonder", "socks5 handshake: no acceptable auth methods"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.value_or("-") + ":" + c.password.value_or("-"));
        shell::Json data = {{"host", "127.0.0.1"}, {"port", proxy.port()}};
        // Missing credentials are left out of the JSON altogether, so the command sees an absent
        // field and not an empty string.
        if (c.user) data["user"] = *c.user;
        if (c.password) data["password"] = *c.password;
        auto answer = connect_via({{"type", "Socks5Proxy"}, {"data", data}});
        if (c.failure.empty()) {
            EXPECT_TRUE(answer.ok) << answer.text;
            continue;
        }
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.json()["code"], "proxy-connect") << answer.text;
        EXPECT_EQ(answer.json()["message"],
                  "Proxy connect failed: socks5 proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                      ": Proxy connect failed: " + c.failure)
            << answer.text;
    }
}

// Connects through the proxy and carries SSH up to authentication. gtest's ASSERT macros contain a
// plain return, which a coroutine does not allow, so failures are recorded with ADD_FAILURE and
// followed by co_return false.
boost::asio::awaitable<bool> ssh_over_https(ResolvedProxy proxy, std::uint16_t port,
                                            std::string user, std::string key_text) {
    bool flag = false;
    ConnectTarget target{"127.0.0.1", port};
    auto connected = co_await tcp_connect(&proxy, std::move(target), flag, false);
    if (!connected) {
        ADD_FAILURE() << connected.error().to_string();
        co_return false;
    }
    // The session works on file descriptors, so the connected stream is given up to into_fds and
    // must not be used afterwards.
    auto session =
        SshSession::over_fds(actor::Actor::make("https"), into_fds(std::move(connected->stream)));
    auto algorithms = base_algorithms();
    // Adjusts the list in place, so it has to run before the list is moved into the client
    // configuration.
    preferred_algorithms(algorithms);
    auto handshake = session->handshake(client_config(std::move(algorithms)), "127.0.0.1", port,
                                        user, std::chrono::seconds(15));
    auto shaken = co_await std::move(handshake);
    if (!shaken) {
        ADD_FAILURE() << "handshake: " << shaken.error().text;
        co_return false;
    }
    auto key = auth::decode_private_key(key_text, std::nullopt);
    // Returns without a message of its own; the caller's EXPECT_TRUE reports it.
    if (!key) co_return false;
    auto auth = session->auth_key(user, *key);
    auto answer = co_await std::move(auth);
    EXPECT_EQ(answer.kind, AuthAnswer::Kind::Success) << answer.error;
    co_return answer.kind == AuthAnswer::Kind::Success;
}

TEST_F(ProxiedSsh, HttpsProxyIsReachedOverVerifiedTls) {
    // Started without credentials, so this test is about TLS alone. Stunnel ends the TLS
    // connection and passes the plain bytes on to tinyproxy.
    tolvarin::testing::Tinyproxy proxy;
    ASSERT_TRUE(proxy.started());
    tolvarin::testing::Stunnel tls(proxy.port());
    ASSERT_TRUE(tls.started());
    // The process-wide TLS configuration is built at its first use and reads this.
    ::setenv("SSL_CERT_FILE", tls.cert_file().c_str(), 1);
    const std::uint16_t port = tls.port();
    // The host serves both as the address to connect to and as the name the certificate is checked
    // against, while the port stays the same.
    auto run = [&](const std::string& host) {
        auto proxy_end = ResolvedProxy::http(true, port, std::nullopt, std::nullopt, host, false);
        return run_open(std::move(proxy_end), {"127.0.0.1", sshd.port()});
    };
    // Through TLS to tinyproxy to sshd: the first tunnel bytes are the server's banner.
    auto by_name = run("localhost");
    ASSERT_TRUE(by_name.result.has_value()) << by_name.result.error().to_string();
    EXPECT_EQ(by_name.first_bytes, "SSH-2.");
    // A whole SSH session runs over the TLS stream's local bridge. (One certificate per
    // process: the TLS configuration and its roots are built once.)
    auto endpoint = ResolvedProxy::http(true, port, std::nullopt, std::nullopt, "localhost", false);
    // Spawned directly on the runtime, which the run_open call above has already started.
    auto session_ok = boost::asio::co_spawn(
        runtime::io(),
        ssh_over_https(std::move(endpoint), sshd.port(), sshd.user(), key.private_text),
        boost::asio::use_future);
    // Longer than the 15 seconds allowed for the handshake, so a stalled handshake reports its own
    // error before this wait gives up.
    ASSERT_EQ(session_ok.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(session_ok.get());
    // An address the certificate does not name fails the handshake.
    auto wrong = run("127.0.0.1");
    // Both names lead to the same listener, so what fails is the name check. The text says `tls to
    // proxy`, which places the failure before any CONNECT request.
    ASSERT_FALSE(wrong.result.has_value());
    EXPECT_TRUE(wrong.result.error().to_string().starts_with(
        "Proxy connect failed: tls to proxy 127.0.0.1:"))
        << wrong.result.error().to_string();
}

}  // namespace
}  // namespace tolvarin::conn::ssh::transport
