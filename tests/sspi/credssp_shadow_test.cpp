// Network-level authentication end to end against FreeRDP's shadow server: the connection
// sequence up to its security upgrade, TLS, then the CredSSP exchange with SPNEGO and NTLMv2.
// Only the server is FreeRDP's; the client side is ours.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/shadow_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "tessel/async/credssp_exchange.hpp"
#include "tessel/sspi/credssp_client.hpp"
#include "tessel/tls/upgrade.hpp"

namespace tessel::sspi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessel::connector::ConnectionError;

struct Outcome {
    std::string error;  // empty on success
    std::uint32_t selected = 0;
    std::optional<ConnectionError> connection_error;
};

asio::awaitable<Outcome> authenticate(std::uint16_t port, std::string user, std::string password,
                                      std::filesystem::path known_hosts) {
    Outcome out;
    auto config = tessel::connector::testing::test_config();
    config.enable_credssp = true;
    config.credentials = tessel::connector::UsernamePassword{
        std::move(user), tessel::core::SecretString{std::move(password)}};
    tessel::connector::ConnectionSequence seq(std::move(config), "127.0.0.1", {});
    tessel::core::WriteBuf buf;

    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    tessel::async::Framed framed(tessel::stream::make_stream(std::move(socket)));
    while (!seq.should_perform_security_upgrade()) {
        buf.clear();
        tessel::async::SharedBytes frame;
        if (const auto* hint = seq.next_frame_hint()) {
            auto f = co_await framed.read_by_hint(*hint);
            if (!f) {
                out.error = "read: " + f.error().to_string();
                co_return out;
            }
            frame = *f;
        }
        auto step = seq.step(frame.span(), buf);
        if (!step) {
            out.error = step.error().to_string_alternate();
            out.connection_error = step.error();
            co_return out;
        }
        if (!buf.is_empty()) {
            auto w = co_await framed.write_all(buf.filled());
            if (!w) {
                out.error = "write: " + w.error().to_string();
                co_return out;
            }
        }
    }
    auto [stream, leftover] = std::move(framed).into_inner();
    // A named value: g++ 12 destroys a braced temporary in a co_await expression twice.
    tessel::tls::UpgradeOptions options{"127.0.0.1", port, known_hosts};
    auto up = co_await tessel::tls::upgrade(std::move(stream), std::move(options));
    if (!up) {
        out.error = "upgrade tls: " + tessel::tls::to_string(up.error());
        co_return out;
    }
    seq.security_upgrade_done();
    out.selected = seq.selected_protocol() ? seq.selected_protocol()->bits : 0;
    auto key = tessel::tls::server_public_key(up->certificate);
    tessel::async::Framed tls(std::move(up->stream), leftover);
    tessel::stream::KdcNetworkClient kdc;
    NegotiateProvider provider;
    auto r = co_await tessel::async::perform_credssp_step(tls, seq, buf, kdc, "127.0.0.1", *key,
                                                          std::nullopt, provider);
    if (!r) {
        out.error = r.error().to_string_alternate();
        out.connection_error = r.error();
        co_return out;
    }
    if (seq.should_perform_credssp()) out.error = "still in the CredSSP state";
    // The server goes on with the connection sequence: it answers the MCS Connect-Initial.
    buf.clear();
    auto step = seq.step({}, buf);
    if (!step) {
        out.error = "after CredSSP: " + step.error().to_string_alternate();
        co_return out;
    }
    auto w = co_await tls.write_all(buf.filled());
    if (!w) {
        out.error = "write after CredSSP: " + w.error().to_string();
        co_return out;
    }
    auto answer = co_await tls.read_by_hint(*seq.next_frame_hint());
    if (!answer) out.error = "no MCS Connect-Response: " + answer.error().to_string();
    co_return out;
}

Outcome run(std::uint16_t port, std::string user, std::string password,
            const std::filesystem::path& known_hosts) {
    asio::io_context io;
    auto f =
        asio::co_spawn(io, authenticate(port, std::move(user), std::move(password), known_hosts),
                       asio::use_future);
    io.run_for(std::chrono::seconds(60));
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange did not end in time";
        std::abort();
    }
    return f.get();
}

struct ShadowNla : ::testing::Test {
    void SetUp() override { ASSERT_EQ(server.error(), ""); }
    tolvarin::testing::ShadowServer server;
    tolvarin::testing::TempDir tmp;
};

TEST_F(ShadowNla, RightPasswordAuthenticatesAndTheSequenceGoesOn) {
    auto o = run(server.port(), "tester", "Sh4dow-pw", tmp.path() / "known");
    EXPECT_EQ(o.error, "") << server.log_tail();
    EXPECT_NE(o.selected & 0x2, 0u);
}

TEST_F(ShadowNla, WrongPasswordIsALogonFailure) {
    auto o = run(server.port(), "tester", "wrong", tmp.path() / "known");
    ASSERT_NE(o.error, "");
    // FreeRDP closes the connection when the proof fails, without an errorCode.
    EXPECT_NE(o.error.find("SEC_E_LOGON_DENIED"), std::string::npos) << o.error;
}

}  // namespace
}  // namespace tessel::sspi
