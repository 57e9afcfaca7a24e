// ws_start, ws_send and ws_stop through the real dispatcher against a python3-websockets echo
// server: messages both ways, the close notice after every kind of end, wss through stunnel
// with a test CA (and refused without it), the application proxy (tinyproxy), and bad input;
// against a hostile peer, the close code that answers a broken frame.
#include <cstdlib>

#include <gtest/gtest.h>

#include "conn/ws/ws_manager.hpp"
#include "hostile_ws_peer.hpp"
#include "net_peers.hpp"
#include "platform/secret_key_store.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/secret/secret_store.hpp"
#include "util/store/store.hpp"

namespace tolvarin::conn::ws {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using tolvarin::testing::CommandApp;

// The echo server on a free port of `host`.
class WsServer {
  public:
    explicit WsServer(const std::string& host = "127.0.0.1") {
        tolvarin::testing::TempDir probe;
        if (tolvarin::testing::run_program({"/usr/bin/python3", "-c", "import websockets"},
                                           probe.path() / "probe.log", 30s) != 0) {
            ADD_FAILURE() << "python3 websockets is missing: install the Debian package "
                             "python3-websockets";
            return;
        }
        port_ = tolvarin::testing::free_port();
        process_ = std::make_unique<tolvarin::testing::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     TOLVARIN_SOURCE_DIR "/tests/network/ws_echo_server.py",
                                     std::to_string(port_), host},
            dir_.path() / "ws.log");
        started_ = eventually_accepts(host);
        if (!started_) ADD_FAILURE() << "the websocket server did not listen";
    }
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    bool eventually_accepts(const std::string& host) {
        if (host == "127.0.0.1") return tolvarin::testing::wait_port(port_, 20s);
        // Another loopback address: ask curl, which reports a refused connection as 7.
        return tolvarin::testing::eventually(
            [&] {
                auto r = tolvarin::testing::curl({"http://" + host + ":" + std::to_string(port_)});
                return r.code && *r.code != 7;
            },
            20s, 100ms);
    }
    tolvarin::testing::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tolvarin::testing::PeerProcess> process_;
    bool started_ = false;
};

struct Ws : ::testing::Test {
    Ws() {
        util::secret::set_key_store(platform::null_secret_key_store());
        if (auto s = util::store::Store::open(dir.path() / "data.bin")) store = *s;
        (void)app.state().manage(store);
        (void)app.state().manage(manager);
    }
    void SetUp() override { ASSERT_TRUE(server.started()); }

    shell::testing::Answer start(const std::string& id, const std::string& url, std::uint32_t ch,
                                 Json headers = nullptr) {
        return app.call(
            "ws_start",
            {{"id", id}, {"url", url}, {"headers", headers}, {"ch", CommandApp::channel_ref(ch)}},
            "main", 40s);
    }
    shell::testing::Answer send(const std::string& id, std::string_view bytes,
                                const std::string& type = "text") {
        auto body = CommandApp::raw_body(bytes, "ConnId", id);
        body.headers.set("MsgType", type);
        return app.call("ws_send", std::move(body), "main", 20s);
    }
    std::string url(const std::string& path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    // The channel's messages as texts: raw bytes as they are, JSON as its dump.
    std::vector<std::string> texts(std::uint32_t ch) const {
        std::vector<std::string> out;
        for (const auto& m : app.messages(ch))
            out.push_back(m.is_json() ? m.json().dump() : m.bytes_as_string());
        return out;
    }
    bool wait_closed(std::uint32_t ch) {
        return app.wait_until(
            [&] {
                auto t = texts(ch);
                return !t.empty() && t.back() == R"({"type":"tolvarin-ws-closed"})";
            },
            20s);
    }

    tolvarin::testing::TempDir dir;
    std::shared_ptr<util::store::Store> store;
    std::shared_ptr<WsManager> manager = std::make_shared<WsManager>();
    CommandApp app;
    WsServer server;
};

TEST_F(Ws, EchoesBothKindsInOrderAndStops) {
    tolvarin::testing::LogCapture log;
    const auto ch = app.new_channel_id();
    auto a = start("w1", url("/room?token=s3cret"), ch, {{"X-Test", "hdr-s3cret"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    const std::string binary("\x00\xff\x01 bytes", 8);
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"one", "text"}, {binary, "binary"}, {"three \xc3\xa9", "text"}, {"", "text"}};
    for (const auto& [bytes, type] : sent) {
        auto s = send("w1", bytes, type);
        ASSERT_TRUE(s.ok) << s.text;
    }
    ASSERT_TRUE(app.wait_messages(ch, 1 + sent.size(), 20s));
    auto got = texts(ch);
    ASSERT_GE(got.size(), 1 + sent.size());
    EXPECT_EQ(got[0], "hello /room?token=s3cret hdr-s3cret");
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[1 + i], sent[i].first) << i;

    auto stop = app.call("ws_stop", Json{{"id", "w1"}}, "main", 20s);
    ASSERT_TRUE(stop.ok) << stop.text;
    ASSERT_TRUE(wait_closed(ch));
    EXPECT_EQ(texts(ch).size(), 2 + sent.size()) << "nothing after the close notice";
    auto after = send("w1", "x");
    EXPECT_EQ(after.json()["message"], "Resource not found: ws connection `w1`");
    EXPECT_EQ(app.call("ws_stop", Json{{"id", "w1"}}).json()["code"], "not-found");

    EXPECT_EQ(log.count("=>ws_start, id: \"w1\""), 1u) << log.text();
    EXPECT_EQ(log.count("=>ws_stop, id: \"w1\""), 2u) << "both stops";
    EXPECT_EQ(log.count("s3cret"), 0u) << "URLs and headers are never logged";
}

TEST_F(Ws, PeerCloseEndsTheConnection) {
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(start("w2", url(), ch).ok);
    ASSERT_TRUE(send("w2", "close-please").ok);
    ASSERT_TRUE(wait_closed(ch));
    EXPECT_TRUE(tolvarin::testing::eventually(
        [&] { return send("w2", "x").json()["code"] == "not-found"; }, 5s));
    // The identifier is free again.
    const auto ch2 = app.new_channel_id();
    auto again = start("w2", url(), ch2);
    EXPECT_TRUE(again.ok) << again.text;
    ASSERT_TRUE(app.call("ws_stop", Json{{"id", "w2"}}, "main", 20s).ok);
    EXPECT_TRUE(wait_closed(ch2));
}

TEST_F(Ws, RefusesBadInput) {
    const auto ch = app.new_channel_id();
    ASSERT_TRUE(start("w3", url(), ch).ok);
    EXPECT_EQ(start("w3", url(), app.new_channel_id()).json()["message"],
              "Resource already exists: ws connection `w3`");

    tolvarin::testing::HttpServer http;
    const auto closed = tolvarin::testing::free_port();
    struct StartCase {
        const char* name;
        std::string url;
        const char* code;
        const char* message_part;
    };
    const StartCase starts[] = {
        {"http scheme", "http://127.0.0.1:1/", "invalid-parameter", "url"},
        {"not a url", "ws//nothing", "invalid-parameter", "url"},
        {"refused", "ws://127.0.0.1:" + std::to_string(closed) + "/", "connect-refused",
         "tcp connect"},
        {"not a websocket server", "ws://127.0.0.1:" + std::to_string(http.port()) + "/",
         "internal-error", "websocket handshake"},
    };
    for (const auto& c : starts) {
        SCOPED_TRACE(c.name);
        auto a = start("bad", c.url, app.new_channel_id());
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json()["code"], c.code) << a.text;
        EXPECT_NE(a.json()["message"].get<std::string>().find(c.message_part), std::string::npos)
            << a.text;
        EXPECT_EQ(send("bad", "x").json()["code"], "not-found") << "nothing was registered";
    }

    struct SendCase {
        const char* name;
        std::optional<std::string> id, type;
        std::string bytes;
        const char* code;
        const char* message;
    };
    const SendCase sends[] = {
        {"unknown ConnId", "nope", "text", "x", "not-found",
         "Resource not found: ws connection `nope`"},
        {"MsgType foo", "w3", "foo", "x", "invalid-parameter", "MsgType"},
        {"text not UTF-8", "w3", "text", "\xc3\x28", "invalid-parameter", "MsgType"},
        {"overlong UTF-8", "w3", "text", "\xc0\xaf", "invalid-parameter", "MsgType"},
        {"no ConnId", std::nullopt, "text", "x", "missing-parameter", "ConnId"},
        {"no MsgType", "w3", std::nullopt, "x", "missing-parameter", "MsgType"},
    };
    for (const auto& c : sends) {
        SCOPED_TRACE(c.name);
        shell::RawBody body;
        body.bytes.assign(reinterpret_cast<const std::byte*>(c.bytes.data()),
                          reinterpret_cast<const std::byte*>(c.bytes.data()) + c.bytes.size());
        if (c.id) body.headers.set("ConnId", *c.id);
        if (c.type) body.headers.set("MsgType", *c.type);
        auto a = app.call("ws_send", std::move(body), "main", 20s);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.json()["code"], c.code) << a.text;
        EXPECT_NE(a.json()["message"].get<std::string>().find(c.message), std::string::npos)
            << a.text;
    }
    // Binary bodies need not be text.
    EXPECT_TRUE(send("w3", "\xc3\x28", "binary").ok);
    ASSERT_TRUE(app.call("ws_stop", Json{{"id", "w3"}}, "main", 20s).ok);
}

TEST_F(Ws, SecureThroughStunnel) {
    tolvarin::testing::Stunnel tls(server.port());
    ASSERT_TRUE(tls.started());
    const std::string wss = "wss://localhost:" + std::to_string(tls.port()) + "/secure";
    // The system roots do not know the test CA.
    ::unsetenv("SSL_CERT_FILE");
    auto refused = start("s1", wss, app.new_channel_id());
    EXPECT_EQ(refused.json()["code"], "internal-error") << refused.text;
    EXPECT_NE(refused.text.find("tls handshake"), std::string::npos) << refused.text;

    ::setenv("SSL_CERT_FILE", tls.cert_file().c_str(), 1);
    const auto ch = app.new_channel_id();
    auto a = start("s1", wss, ch);
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(send("s1", "over tls").ok);
    ASSERT_TRUE(app.wait_messages(ch, 2, 20s));
    EXPECT_EQ(texts(ch)[0], "hello /secure ");
    EXPECT_EQ(texts(ch)[1], "over tls");
    ASSERT_TRUE(app.call("ws_stop", Json{{"id", "s1"}}, "main", 20s).ok);
    EXPECT_TRUE(wait_closed(ch));
}

TEST_F(Ws, GoesThroughTheApplicationProxy) {
    // A second loopback address, so that no loopback exception of the proxy rules applies.
    WsServer far("127.0.0.2");
    ASSERT_TRUE(far.started());
    tolvarin::testing::Tinyproxy proxy;
    ASSERT_TRUE(proxy.started());
    auto use_proxy = [&](std::uint16_t port) {
        auto set =
            app.call("store_set",
                     Json{{"key", "store:proxy_config"},
                          {"value",
                           {{"mode", "manual"},
                            {"proxy", {{"url", "http://127.0.0.1:" + std::to_string(port)}}}}}});
        ASSERT_TRUE(set.ok) << set.text;
    };
    const std::string target = "ws://127.0.0.2:" + std::to_string(far.port()) + "/via";
    use_proxy(proxy.port());
    const auto ch = app.new_channel_id();
    auto a = start("p1", target, ch);
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(send("p1", "proxied").ok);
    ASSERT_TRUE(app.wait_messages(ch, 2, 20s));
    EXPECT_EQ(texts(ch)[1], "proxied");
    ASSERT_TRUE(app.call("ws_stop", Json{{"id", "p1"}}, "main", 20s).ok);

    // The proxy is really in the path: a dead one fails the connection.
    use_proxy(tolvarin::testing::free_port());
    auto dead = start("p2", target, app.new_channel_id());
    EXPECT_EQ(dead.json()["code"], "proxy-connect") << dead.text;
}

// What the client answers to frames a server must not send, each from a peer that sends it
// right behind the upgrade response: a 64-bit length with its top bit set is a protocol error
// (1002), a length that is only too big for us is 1009, and the messages before the bad frame
// still reach the page.
TEST(WsHostilePeer, ClosesWithTheCodeTheFaultCallsFor) {
    using tolvarin::testing::server_frame;
    struct Case {
        const char* name;
        std::string frames;
        int code;
        std::vector<std::string> delivered;
    };
    const std::string greeting(300, 'g');
    const std::string bulk(70'000, 'b');
    const Case cases[] = {
        {"top bit of the 64-bit length",
         server_frame(0x2, 0x8000000000000005ULL, "hello"),
         1002,
         {}},
        {"top bit, all length bits set", server_frame(0x1, ~0ULL, ""), 1002, {}},
        {"top bit after a 16-bit and a 64-bit message",
         server_frame(0x1, greeting.size(), greeting) + server_frame(0x2, bulk.size(), bulk) +
             server_frame(0x2, 0x8000000000000000ULL, ""),
         1002,
         {greeting, bulk}},
        {"too big for us, a valid length", server_frame(0x2, 1ULL << 40, ""), 1009, {}},
    };
    CommandApp app;
    (void)app.state().manage(std::make_shared<WsManager>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvarin::testing::HostileWsPeer peer(c.frames);
        const auto ch = app.new_channel_id();
        const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
        auto started =
            app.call("ws_start", {{"id", "h"}, {"url", url}, {"ch", CommandApp::channel_ref(ch)}},
                     "main", 40s);
        ASSERT_TRUE(started.ok) << started.text;
        EXPECT_EQ(peer.close_code(20s), c.code);
        ASSERT_TRUE(app.wait_until(
            [&] {
                const auto m = app.messages(ch);
                return !m.empty() && m.back().is_json();
            },
            20s));
        const auto messages = app.messages(ch);
        EXPECT_EQ(messages.back().json(), (Json{{"type", "tolvarin-ws-closed"}}));
        std::vector<std::string> got;
        for (std::size_t i = 0; i + 1 < messages.size(); ++i)
            got.push_back(messages[i].bytes_as_string());
        EXPECT_EQ(got, c.delivered);
        // The connection is gone from the registry, so the identifier is free again.
        EXPECT_TRUE(tolvarin::testing::eventually(
            [&] { return app.call("ws_stop", Json{{"id", "h"}}).json()["code"] == "not-found"; },
            5s));
    }
}

}  // namespace
}  // namespace tolvarin::conn::ws
