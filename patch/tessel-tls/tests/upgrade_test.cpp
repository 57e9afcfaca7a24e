// The TLS upgrade against a TLS server of the test's own (OpenSSL through Asio, one thread)
// and against xrdp: the trust store, first-use pinning, a changed key, the public key.
#include "tessel/tls/upgrade.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xrdp_server.hpp"
#include "tessel/tls/known_hosts.hpp"

namespace tessel::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tolvarin::testing::run_program;
using tolvarin::testing::TempDir;

// A key and certificate for 127.0.0.1, self-signed or signed by `ca` (made first).
struct Certs {
    explicit Certs(const std::filesystem::path& folder) : dir(folder) {}
    bool self_signed(const std::string& name) {
        return run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                    path(name + ".key"), "-out", path(name + ".pem")});
    }
    bool ca_signed(const std::string& name) {
        if (!run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                  "/CN=Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")})) {
            return false;
        }
        if (!run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                  "-keyout", path(name + ".key"), "-out", path(name + ".csr")})) {
            return false;
        }
        std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
        return run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"),
                    "-CAkey", path("ca.key"), "-CAcreateserial", "-days", "1", "-extfile",
                    path("ext.cnf"), "-out", path(name + ".pem")});
    }
    std::string path(const std::string& f) const { return (dir / f).string(); }
    bool run(const std::vector<std::string>& argv) const {
        return run_program(argv, dir / "openssl.log") == 0;
    }
    std::filesystem::path dir;
};

// Accepts connections on a free port one after the other and echoes every byte back over
// TLS until the client closes.
class EchoServer {
  public:
    EchoServer(const Certs& certs, const std::string& name, std::uint16_t port = 0)
        : ssl_(asio::ssl::context::tls_server),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        ssl_.use_certificate_chain_file(certs.path(name + ".pem"));
        ssl_.use_private_key_file(certs.path(name + ".key"), asio::ssl::context::pem);
        asio::co_spawn(io_, serve(acceptor_, ssl_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    static asio::awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& ssl) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), session(std::move(socket), ssl),
                           asio::detached);
        }
    }
    static asio::awaitable<void> session(tcp::socket socket, asio::ssl::context& ssl) {
        {
            asio::ssl::stream<tcp::socket> s(std::move(socket), ssl);
            auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
            if (hs) co_return;
            std::array<char, 1024> buf;
            for (;;) {
                auto [re, n] = co_await s.async_read_some(asio::buffer(buf),
                                                          asio::as_tuple(asio::use_awaitable));
                if (re) break;
                auto [we, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                          asio::as_tuple(asio::use_awaitable));
                if (we) break;
            }
        }
    }

    asio::io_context io_;
    asio::ssl::context ssl_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    // A peer that goes silent fails the test instead of hanging it.
    io.run_for(std::chrono::seconds(30));
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "operation did not complete in time";
        std::abort();
    }
    return f.get();
}

asio::awaitable<std::expected<Upgraded, UpgradeError>> connect_and_upgrade(std::uint16_t port,
                                                                           UpgradeOptions o) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(UpgradeError(stream::IoError::from(ec)));
    co_return co_await upgrade(stream::make_stream(std::move(s)), std::move(o));
}

asio::awaitable<std::string> echo(stream::AsyncStream& s, std::string text) {
    auto w = co_await stream::write_all(
        s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!w) co_return "write: " + w.error().to_string();
    std::string got;
    std::array<std::uint8_t, 64> buf;
    while (got.size() < text.size()) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return "read: " + n.error().to_string();
        if (*n == 0) co_return "end of stream";
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
}

std::string spki_fingerprint(const std::string& pem_file) {
    FILE* f = std::fopen(pem_file.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
    auto out = key_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

struct UpgradeFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(tolvarin::testing::have_program("openssl", "openssl"));
        // No trust anchors unless a test names its own.
        ::setenv("SSL_CERT_FILE", (tmp.path() / "none.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", (tmp.path() / "none").c_str(), 1);
    }
    UpgradeOptions options(std::uint16_t port) const {
        return {"127.0.0.1", port, tmp.path() / "data" / "rdp_known_hosts"};
    }
    TempDir tmp;
    Certs certs{tmp.path()};
    asio::io_context io;
};

TEST_F(UpgradeFixture, CertificateSignedByATrustedCaIsAcceptedWithoutPinning) {
    ASSERT_TRUE(certs.ca_signed("server"));
    ::setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
    EchoServer server(certs, "server");
    auto up = run(io, connect_and_upgrade(server.port(), options(server.port())));
    ASSERT_TRUE(up) << to_string(up.error());
    EXPECT_EQ(up->trust, Trust::SystemStore);
    EXPECT_FALSE(std::filesystem::exists(options(server.port()).known_hosts));
    EXPECT_EQ(run(io, echo(*up->stream, "hello over TLS")), "hello over TLS");
}

TEST_F(UpgradeFixture, UnknownKeyIsPinnedThenAcceptedThenAChangeFailsBeforeUse) {
    ASSERT_TRUE(certs.self_signed("first"));
    ASSERT_TRUE(certs.self_signed("second"));
    std::uint16_t port = 0;
    {
        EchoServer server(certs, "first");
        port = server.port();
        auto up = run(io, connect_and_upgrade(port, options(port)));
        ASSERT_TRUE(up) << to_string(up.error());
        EXPECT_EQ(up->trust, Trust::FirstUse);
        std::ifstream in(options(port).known_hosts);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "127.0.0.1:" + std::to_string(port) + " " +
                            spki_fingerprint(certs.path("first.pem")));
        auto again = run(io, connect_and_upgrade(port, options(port)));
        ASSERT_TRUE(again) << to_string(again.error());
        EXPECT_EQ(again->trust, Trust::Pinned);
        EXPECT_EQ(run(io, echo(*again->stream, "pinned")), "pinned");
    }
    // The server comes back on the same port with another key.
    EchoServer changed(certs, "second", port);
    auto up = run(io, connect_and_upgrade(port, options(port)));
    ASSERT_FALSE(up);
    const auto file = options(port).known_hosts.string();
    EXPECT_EQ(to_string(up.error()),
              "server key for 127.0.0.1:" + std::to_string(port) + " changed (known " +
                  spki_fingerprint(certs.path("first.pem")) + ", presented " +
                  spki_fingerprint(certs.path("second.pem")) + "); remove its line in " + file +
                  " if the change is expected");
}

TEST_F(UpgradeFixture, PeerThatIsNotTlsFailsWithAnIoError) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread peer([&] {
        tcp::socket s = acceptor.accept();
        asio::write(s, asio::buffer(std::string("HTTP/1.0 400 no\r\n\r\n")));
        s.close();
    });
    auto up = run(io, connect_and_upgrade(acceptor.local_endpoint().port(),
                                          options(acceptor.local_endpoint().port())));
    peer.join();
    ASSERT_FALSE(up);
    ASSERT_TRUE(std::holds_alternative<stream::IoError>(up.error()));
}

// TLS inside TLS: the outer layer is the tunnel to an HTTPS proxy (here a relay that ends the
// outer TLS and passes the bytes on to the echo server), the inner one the RDP upgrade.
class TlsRelay {
  public:
    TlsRelay(const Certs& certs, const std::string& name, std::uint16_t target)
        : ssl_(asio::ssl::context::tls_server),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          target_(target) {
        ssl_.use_certificate_chain_file(certs.path(name + ".pem"));
        ssl_.use_private_key_file(certs.path(name + ".key"), asio::ssl::context::pem);
        asio::co_spawn(io_, serve(acceptor_, ssl_, target_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsRelay() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    template <class From, class To>
    static asio::awaitable<void> pump(From& from, To& to) {
        std::array<char, 4096> buf;
        for (;;) {
            auto [re, n] = co_await from.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
            if (re) co_return;
            auto [we, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                      asio::as_tuple(asio::use_awaitable));
            if (we) co_return;
        }
    }
    static asio::awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& ssl,
                                       std::uint16_t target) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::ssl::stream<tcp::socket> outer(std::move(socket), ssl);
        auto [hs] = co_await outer.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
        if (hs) co_return;
        tcp::socket next(acceptor.get_executor());
        auto [ce] =
            co_await next.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
                                        asio::as_tuple(asio::use_awaitable));
        if (ce) co_return;
        using namespace asio::experimental::awaitable_operators;
        co_await (pump(outer, next) || pump(next, outer));
    }

    asio::io_context io_;
    asio::ssl::context ssl_;
    tcp::acceptor acceptor_;
    std::uint16_t target_;
    std::thread thread_;
};

asio::awaitable<std::expected<Upgraded, UpgradeError>> through_tunnel(std::uint16_t relay,
                                                                      UpgradeOptions o) {
    asio::ssl::context client(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> tunnel(co_await asio::this_coro::executor, client);
    co_await tunnel.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay), asio::use_awaitable);
    co_await tunnel.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return co_await upgrade(stream::make_stream(std::move(tunnel)), std::move(o));
}

TEST_F(UpgradeFixture, UpgradeRunsInsideAnHttpsProxyTunnel) {
    ASSERT_TRUE(certs.self_signed("server"));
    ASSERT_TRUE(certs.self_signed("proxy"));
    EchoServer server(certs, "server");
    TlsRelay relay(certs, "proxy", server.port());
    auto up = run(io, through_tunnel(relay.port(), options(server.port())));
    ASSERT_TRUE(up) << to_string(up.error());
    EXPECT_EQ(up->trust, Trust::FirstUse);
    // The pinned key is the RDP server's, not the proxy's.
    auto pinned =
        KnownHosts(options(0).known_hosts).lookup(known_host_name("127.0.0.1", server.port()));
    ASSERT_TRUE(pinned && *pinned);
    EXPECT_EQ(**pinned, spki_fingerprint(certs.path("server.pem")));
    EXPECT_EQ(run(io, echo(*up->stream, "through the tunnel")), "through the tunnel");
}

// X.224 Connection Request asking for TLS only, as any RDP client sends it first.
asio::awaitable<std::expected<Upgraded, UpgradeError>> xrdp_upgrade(std::uint16_t port,
                                                                    UpgradeOptions o) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             asio::use_awaitable);
    const std::uint8_t request[] = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00};
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::array<std::uint8_t, 19> confirm{};
    co_await asio::async_read(s, asio::buffer(confirm), asio::use_awaitable);
    co_return co_await upgrade(stream::make_stream(std::move(s)), std::move(o));
}

TEST_F(UpgradeFixture, XrdpKeyIsPinnedAndItsPublicKeyExtracted) {
    tolvarin::testing::XrdpServer xrdp;
    ASSERT_EQ(xrdp.error(), "");
    auto up = run(io, xrdp_upgrade(xrdp.port(), options(xrdp.port())));
    ASSERT_TRUE(up) << to_string(up.error());
    EXPECT_EQ(up->trust, Trust::FirstUse);
    auto key = server_public_key(up->certificate);
    ASSERT_TRUE(key);
    // An RSA key: the BIT STRING holds the DER RSAPublicKey (modulus of 2048 bits).
    ASSERT_GT(key->size(), 256u);
    EXPECT_EQ((*key)[0], 0x30);

    // A second xrdp has a key of its own: pinned under the first one's name, it fails.
    tolvarin::testing::XrdpServer other;
    ASSERT_EQ(other.error(), "");
    const KnownHosts known(options(0).known_hosts);
    auto pinned = known.lookup(known_host_name("127.0.0.1", xrdp.port()));
    ASSERT_TRUE(pinned && *pinned);
    ASSERT_TRUE(known.pin(known_host_name("127.0.0.1", other.port()), **pinned));
    auto changed = run(io, xrdp_upgrade(other.port(), options(other.port())));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(std::holds_alternative<KeyChanged>(changed.error()));
}

TEST(ServerPublicKey, RefusesWhatIsNotAWholeKey) {
    EXPECT_FALSE(server_public_key({}));
    const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_FALSE(server_public_key(junk));
}

TEST(KnownHostName, BracketsIpv6) {
    EXPECT_EQ(known_host_name("::1", 3389), "[::1]:3389");
    EXPECT_EQ(known_host_name("host.example", 1), "host.example:1");
}

}  // namespace
}  // namespace tessel::tls
