// The KDC network client against loopback peers of the test's own: TCP and UDP KDC stand-ins
// that answer scripted bytes, and a minimal HTTP responder for the proxy transport.
#include "tessel/stream/kdc_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace tessel::stream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// A peer on its own thread: each accepted connection reads `expect` bytes, then writes
// `answer` and closes.
class TcpPeer {
  public:
    TcpPeer(std::size_t expect, Bytes answer)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          expect_(expect),
          answer_(std::move(answer)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket s = acceptor_.accept(ec);
                if (ec || stop_) return;
                ++accepted;
                Bytes in(expect_);
                asio::read(s, asio::buffer(in), ec);
                asio::write(s, asio::buffer(answer_), ec);
            }
        });
    }
    ~TcpPeer() {
        // Unblock accept with one last connection.
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        thread_.join();
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> accepted{0};

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::size_t expect_;
    Bytes answer_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::expected<Bytes, connector::ConnectionError> send(KdcNetworkClient& client, KdcRequest r) {
    asio::io_context io;
    auto f = asio::co_spawn(io, client.send(std::move(r)), asio::use_future);
    io.run_for(std::chrono::seconds(20));
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "request did not end in time";
        std::abort();
    }
    return f.get();
}

std::string source_text(const connector::ConnectionError& e) {
    return e.source() ? e.source()->display() : "";
}

TEST(KdcAddress, DefaultsAndBrackets) {
    const std::pair<const char*, const char*> cases[] = {
        {"tcp://kdc.example", "kdc.example:88"}, {"tcp://kdc.example:750", "kdc.example:750"},
        {"udp://[::1]:88", "[::1]:88"},          {"tcp://", ":88"},
        {"kdc.example:89", "kdc.example:89"},
    };
    for (const auto& [url, text] : cases) EXPECT_EQ(kdc_address_text(url), text) << url;
}

TEST(KdcTcp, RepliesKeepTheirLengthAndBadOnesFail) {
    const Bytes request = {0, 0, 0, 3, 'a', 's', 'q'};
    struct Case {
        const char* name;
        Bytes answer;
        std::string error;  // empty: the answer comes back whole
    };
    const Case cases[] = {
        {"empty reply", {0, 0, 0, 0}, ""},
        {"three bytes", {0, 0, 0, 3, 'r', 'e', 'p'}, ""},
        {"closed after two length bytes", {0, 0}, "failed to send KDC request over TCP"},
        {"closed mid-reply", {0, 0, 0, 9, 1}, "failed to send KDC request over TCP"},
        {"announced 2 MiB", {0, 0x20, 0, 0}, "failed to send KDC request over TCP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer(request.size(), c.answer);
        KdcNetworkClient client;
        auto r = send(client, {KdcProtocol::Tcp, peer.url(), request});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string_alternate();
            EXPECT_EQ(*r, c.answer);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(std::string(r.error().context()), c.error);
            EXPECT_NE(source_text(r.error()).find("SEC_E_NO_AUTHENTICATING_AUTHORITY"),
                      std::string::npos);
        }
    }
    // The length is refused before anything is allocated for it.
    const std::uint8_t big[4] = {0, 0x10, 0, 1};
    auto refused = kdc_tcp_reply_length(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "KDC reply of 1048577 bytes exceeds 1048576");
}

TEST(KdcTcp, EachRequestOpensItsOwnConnectionAndNoHostFails) {
    TcpPeer peer(1, {0, 0, 0, 0});
    KdcNetworkClient client;
    ASSERT_TRUE(send(client, {KdcProtocol::Tcp, peer.url(), {1}}));
    ASSERT_TRUE(send(client, {KdcProtocol::Tcp, peer.url(), {1}}));
    EXPECT_EQ(peer.accepted.load(), 2);
    auto none = send(client, {KdcProtocol::Tcp, "tcp://", {1}});
    ASSERT_FALSE(none);
    EXPECT_EQ(std::string(none.error().context()), "failed to send KDC request over TCP");
}

TEST(KdcUdp, ReplyGetsItsLengthAndOnlyTheKdcIsHeard) {
    asio::io_context peer_io;
    udp::socket kdc(peer_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket stranger(peer_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto kdc_port = kdc.local_endpoint().port();
    std::thread peer([&] {
        std::array<std::uint8_t, 64> buf;
        udp::endpoint from;
        const auto n = kdc.receive_from(asio::buffer(buf), from);
        // Another sender answers first: a connected client socket never takes its datagram.
        stranger.send_to(asio::buffer(std::string("forged")), from);
        Bytes reply(n + 2, 0x42);
        kdc.send_to(asio::buffer(reply), from);
    });
    KdcNetworkClient client;
    auto r =
        send(client, {KdcProtocol::Udp, "udp://127.0.0.1:" + std::to_string(kdc_port), {1, 2, 3}});
    peer.join();
    ASSERT_TRUE(r) << r.error().to_string_alternate();
    EXPECT_EQ(*r, (Bytes{0, 0, 0, 5, 0x42, 0x42, 0x42, 0x42, 0x42}));
}

// Answers each HTTP request on a connection of its own with `status` and `body`, recording
// the request body.
class HttpPeer {
  public:
    HttpPeer(int status, std::string answer)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          status_(status),
          body_(std::move(answer)) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket s = acceptor_.accept(ec);
                if (ec || stop_) return;
                for (;;) {
                    asio::streambuf buf;
                    const auto n = asio::read_until(s, buf, "\r\n\r\n", ec);
                    if (ec) break;
                    std::string head(
                        asio::buffers_begin(buf.data()),
                        asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
                    buf.consume(n);
                    std::size_t len = 0;
                    if (auto p = head.find("Content-Length: "); p != std::string::npos)
                        len = std::stoul(head.substr(p + 16));
                    std::string body(asio::buffers_begin(buf.data()),
                                     asio::buffers_end(buf.data()));
                    if (body.size() < len) {
                        std::string rest(len - body.size(), '\0');
                        asio::read(s, asio::buffer(rest), ec);
                        body += rest;
                    }
                    bodies.push_back(body);
                    ++requests;
                    const std::string reply =
                        "HTTP/1.1 " + std::to_string(status_) +
                        " X\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                        body_;
                    asio::write(s, asio::buffer(reply), ec);
                    if (ec) break;
                }
            }
        });
    }
    ~HttpPeer() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        poke.close();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/KdcProxy"; }
    std::vector<std::string> bodies;
    std::atomic<int> requests{0};

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int status_;
    std::string body_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(KdcProxy, BodyGoesAndComesBackUnchangedThroughOneHttpClient) {
    HttpPeer peer(200, "kdc-reply");
    KdcNetworkClient client;
    EXPECT_FALSE(client.has_http_client());
    auto r = send(client, {KdcProtocol::Http, peer.url(), {'m', 's', 'g'}});
    ASSERT_TRUE(r) << r.error().to_string_alternate();
    EXPECT_EQ(std::string(r->begin(), r->end()), "kdc-reply");
    EXPECT_TRUE(client.has_http_client());
    ASSERT_TRUE(send(client, {KdcProtocol::Http, peer.url(), {'2'}}));
    ASSERT_EQ(peer.bodies.size(), 2u);
    EXPECT_EQ(peer.bodies[0], "msg");
}

TEST(KdcProxy, StatusAndTransportFailures) {
    HttpPeer not_found(404, "");
    HttpPeer empty(200, "");
    // Declared after the peers: the client's kept connections close before the peers end.
    KdcNetworkClient client;
    auto r = send(client, {KdcProtocol::Http, not_found.url(), {1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().context()), "KdcProxy");
    auto e = send(client, {KdcProtocol::Http, empty.url(), {1}});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
    auto refused = send(client, {KdcProtocol::Http, "http://127.0.0.1:1/KdcProxy", {1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(refused.error().context()), "failed to send KDC request over proxy");
}

}  // namespace
}  // namespace tessel::stream
