// Kerberos network-level authentication against MIT peers on 127.0.0.1: a KDC in a temporary
// realm (reached over TCP or UDP only, as the configuration says) and our CredSSP acceptor
// over MIT's GSS-API. MIT against MIT only: the layout a Windows acceptor expects of sealed
// fields cannot be checked here.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "sspi/kerberos_peer.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "tessel/async/credssp_exchange.hpp"
#include "tessel/sspi/credssp_client.hpp"
#include "tessel/sspi/kerberos.hpp"
#include "tessel/sspi/sspi_status.hpp"
#include "tessel/tls/upgrade.hpp"

#include <krb5/krb5.h>

namespace tessel::sspi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessel::connector::ConnectionError;
using tessel::stream::KdcProtocol;
namespace kt = testing;

// Runs whole client logins against loopback peers and compares what each end saw, then checks the
// provider's helpers by calling them directly. A login test first needs the realm, then a client
// configuration, then an acceptor, because the configuration lives in the process environment and
// the acceptor starts a thread. run() drives one login through the connector, the TLS upgrade and
// the CredSSP step, and returns the client's result. The acceptor's outcome() is read afterwards
// and tells what arrived at the server.
struct Outcome {
    std::string error;  // empty on success
    std::optional<ConnectionError> connection_error;
};

// The defaults describe a login that succeeds, so a test sets only the field it is about. Without
// a kerberos value the KDC has to come from krb5.conf.
struct Login {
    std::string user = std::string(kt::USER) + "@" + kt::REALM;
    std::string password = kt::PASSWORD;
    std::optional<std::string> domain;
    std::string server_name = kt::SERVICE_HOST;
    std::optional<tessel::connector::credssp::KerberosConfig> kerberos;
};

// The parameters are taken by value: the coroutine keeps running after the call that created it
// has returned, and its frame must own what it uses.
asio::awaitable<Outcome> authenticate(std::uint16_t port, Login login,
                                      std::filesystem::path known) {
    Outcome out;
    auto config = tessel::connector::testing::test_config();
    config.enable_credssp = true;
    config.credentials =
        tessel::connector::UsernamePassword{login.user, tessel::core::SecretString{login.password}};
    // Without a domain in the login, whatever test_config() put there stays.
    if (login.domain) config.domain = *login.domain;
    tessel::connector::ConnectionSequence seq(std::move(config), "127.0.0.1", {});
    tessel::core::WriteBuf buf;
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    tessel::async::Framed framed(tessel::stream::make_stream(std::move(socket)));
    // Runs the connector until it asks for TLS. A step without a frame hint has nothing to wait
    // for and gets an empty frame, which is how the client can speak first. The buffer is cleared
    // each time so that a step's output is not sent twice.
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
    tessel::tls::UpgradeOptions options{"127.0.0.1", port, known};
    auto up = co_await tessel::tls::upgrade(std::move(stream), std::move(options));
    if (!up) {
        out.error = "upgrade tls: " + tessel::tls::to_string(up.error());
        co_return out;
    }
    // The handshake happens outside the sequence, so it has to be told before the CredSSP step can
    // follow.
    seq.security_upgrade_done();
    // Taken from the certificate the server presented. It goes into the key proof, so it must be
    // byte for byte what the acceptor hashes for its own key.
    auto key = tessel::tls::server_public_key(up->certificate);
    tessel::async::Framed tls(std::move(up->stream), leftover);
    tessel::stream::KdcNetworkClient kdc;
    NegotiateProvider provider;
    // The server name is passed separately from the address connected to, as it becomes part of
    // the service name. With "localhost" the ticket is for TERMSRV/localhost, which is in the
    // acceptor's keytab.
    auto r = co_await tessel::async::perform_credssp_step(tls, seq, buf, kdc, login.server_name,
                                                          *key, login.kerberos, provider);
    if (!r) {
        // Kept in both forms: the text for searching and messages, the error itself for tests that
        // look at its kind and context.
        out.error = r.error().to_string_alternate();
        out.connection_error = r.error();
        co_return out;
    }
    // A step that reports success must also have moved the sequence on, or the connection could
    // not continue.
    if (seq.should_perform_credssp()) out.error = "still in the CredSSP state";
    co_return out;
}

// Gives one login its own io_context and at most 60 seconds. run_for returns early when the work
// is done.
Outcome run(std::uint16_t port, Login login, const std::filesystem::path& known) {
    asio::io_context io;
    auto f = asio::co_spawn(io, authenticate(port, std::move(login), known), asio::use_future);
    io.run_for(std::chrono::seconds(60));
    // Nothing drives the io_context any more at this point, so get() on an unfinished future would
    // block for good. Ending the program avoids that.
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange did not end in time";
        std::abort();
    }
    return f.get();
}

constexpr std::uint32_t HYBRID = 0x2;
constexpr std::uint32_t HYBRID_EX = 0x8;

// GoogleTest builds this anew for every test, so each one gets its own realm, ports and KDC. A
// fatal failure in SetUp keeps the test body from running against a realm that did not come up.
struct KerberosNla : ::testing::Test {
    void SetUp() override { ASSERT_EQ(kdc.error(), ""); }
    kt::KdcFixture kdc;
    tolvarin::testing::TempDir tmp;
};

TEST_F(KerberosNla, TicketsTravelOverTheConfiguredTransport) {
    const auto udp = std::to_string(kdc.udp_port());
    const auto tcp = std::to_string(kdc.tcp_port());
    struct Case {
        std::string name;
        std::string krb5_conf_kdc;           // the realm's line in krb5.conf
        std::optional<std::string> kdc_url;  // the configuration handed in
    };
    // The KDC answers UDP and TCP on different ports: a success proves the transport.
    const Case cases[] = {
        {"krb5.conf tcp/", "kdc = tcp/127.0.0.1:" + tcp, std::nullopt},
        {"krb5.conf udp/", "kdc = udp/127.0.0.1:" + udp, std::nullopt},
        {"krb5.conf without a prefix takes UDP", "kdc = 127.0.0.1:" + udp, std::nullopt},
        {"configuration over krb5.conf", "kdc = udp/127.0.0.1:1", "tcp://127.0.0.1:" + tcp},
        {"configuration with no krb5.conf entry", "", "udp://127.0.0.1:" + udp},
    };
    // The fourth case shows which source wins: krb5.conf points at port 1, so the login can
    // succeed only through the URL handed in. The last one has no krb5.conf entry to fall back on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to precede the acceptor, whose thread must not be running while the environment
        // changes.
        kdc.use_client_config(c.krb5_conf_kdc);
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
        Login login;
        if (c.kdc_url) login.kerberos = tessel::connector::credssp::KerberosConfig{c.kdc_url, {}};
        const auto o = run(acceptor.port(), login, tmp.path() / "known");
        // Waits for the acceptor's thread, so its fields are final when compared. The client's
        // success alone would not show that the right credentials arrived.
        const auto a = acceptor.outcome();
        EXPECT_EQ(o.error, "") << a.error << "\n" << kdc.log_tail();
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.credentials_user, kt::USER);
        EXPECT_EQ(a.credentials_password, kt::PASSWORD);
    }
}

// A KDC whose UDP replies are all too big: krb5's answer is to ask again over TCP.
TEST(KerberosUdp, ResponseTooBigMovesToTcp) {
    // One port for both transports, because the configuration line below names a single port and
    // the retry over TCP goes to that same number. At 64 bytes, no useful reply fits into a
    // datagram.
    kt::KdcFixture kdc(kt::KdcOptions{.shared_port = true, .max_datagram_reply = 64});
    ASSERT_EQ(kdc.error(), "");
    tolvarin::testing::TempDir tmp;
    kdc.use_client_config("kdc = 127.0.0.1:" + std::to_string(kdc.udp_port()));
    kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
    const auto o = run(acceptor.port(), Login{}, tmp.path() / "known");
    const auto a = acceptor.outcome();
    EXPECT_EQ(o.error, "") << a.error << "\n" << kdc.log_tail();
    EXPECT_EQ(a.credentials_password, kt::PASSWORD);
}

TEST_F(KerberosNla, TicketsTravelThroughAKdcProxy) {
    kt::KdcProxyFixture proxy(kdc);
    ASSERT_EQ(proxy.error(), "");
    struct Case {
        std::string name;
        std::string krb5_conf_kdc;
        std::optional<std::string> kdc_url;
    };
    // The same proxy URL is given once through krb5.conf and once through the configuration, each
    // time with the other source empty, so each path has to work alone.
    const Case cases[] = {{"krb5.conf", "kdc = " + proxy.url(), std::nullopt},
                          {"configuration", "", proxy.url()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kdc.use_client_config(c.krb5_conf_kdc);
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
        Login login;
        if (c.kdc_url) login.kerberos = tessel::connector::credssp::KerberosConfig{c.kdc_url, {}};
        const auto o = run(acceptor.port(), login, tmp.path() / "known");
        const auto a = acceptor.outcome();
        EXPECT_EQ(o.error, "") << a.error << "\n" << proxy.log();
        EXPECT_EQ(a.credentials_password, kt::PASSWORD);
    }
}

TEST(KdcProxyMessage, FramingBothWays) {
    // A Kerberos message as sent over TCP: a four-byte big-endian length, here 2, and then that
    // many bytes. The wrapper keeps the prefix; its outer length 0x0f is 10 bytes for the first
    // field plus 5 for the realm.
    const std::vector<std::uint8_t> record = {0, 0, 0, 2, 0x6a, 0x01};
    const auto m = kdc_proxy_message(record, "R");
    // SEQUENCE { [0] OCTET STRING record, [1] GeneralString "R" }
    const std::vector<std::uint8_t> want = {0x30, 0x0f, 0xa0, 0x08, 0x04, 0x06, 0,    0,  0,
                                            2,    0x6a, 0x01, 0xa1, 0x03, 0x1b, 0x01, 'R'};
    EXPECT_EQ(m, want);
    // The wrapped request serves as a reply too, since the message sits in the same field.
    // Unwrapping also removes the length prefix, so 6 bytes become 2.
    EXPECT_EQ(kdc_proxy_reply(m), (std::vector<std::uint8_t>{0x6a, 0x01}));
    struct Bad {
        std::string name;
        std::vector<std::uint8_t> body;
    };
    // The last two bodies are well-formed DER and fail only on the inner prefix: one announces 9
    // bytes with none following, the other has a single byte where the prefix needs four.
    const Bad bad[] = {
        {"empty", {}},
        {"not a sequence", {0x31, 0x00}},
        {"no message", {0x30, 0x00}},
        {"length beyond the record", {0x30, 0x08, 0xa0, 0x06, 0x04, 0x04, 0, 0, 0, 9}},
        {"shorter than its length", {0x30, 0x05, 0xa0, 0x03, 0x04, 0x01, 0}}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(kdc_proxy_reply(b.body));
    }
}

TEST_F(KerberosNla, TheRealmComesFromTheUserOrTheDomain) {
    kdc.use_client_config("kdc = tcp/127.0.0.1:" + std::to_string(kdc.tcp_port()));
    struct Case {
        std::string user;
        std::optional<std::string> domain;
    };
    const Case cases[] = {{"alice@tolvarin.test", std::nullopt},
                          {"TOLVARIN.TEST\\alice", std::nullopt},
                          {"alice", "tolvarin.test"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // Plain HYBRID, so these logins also cover an exchange that ends at the credentials, with
        // no early result to read.
        kt::CredsspAcceptor acceptor(HYBRID, 0);
        Login login;
        login.user = c.user;
        login.domain = c.domain;
        const auto o = run(acceptor.port(), login, tmp.path() / "known");
        const auto a = acceptor.outcome();
        EXPECT_EQ(o.error, "") << a.error;
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.credentials_password, kt::PASSWORD);
    }
}

TEST_F(KerberosNla, MechListMicBothWays) {
    kdc.use_client_config("kdc = tcp/127.0.0.1:" + std::to_string(kdc.tcp_port()));
    {
        // MIT's acceptor completes on the first token without a MIC: none is sent back.
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
        const auto o = run(acceptor.port(), Login{}, tmp.path() / "known");
        const auto a = acceptor.outcome();
        EXPECT_EQ(o.error, "") << a.error;
        EXPECT_FALSE(a.client_sent_mic);
    }
    {
        // The acceptor's answer now says accept-incomplete, so the client has to check the
        // server's MIC and return its own, which the acceptor verifies in a later round.
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0, kt::ServerMic::Valid);
        const auto o = run(acceptor.port(), Login{}, tmp.path() / "known");
        const auto a = acceptor.outcome();
        EXPECT_EQ(o.error, "") << a.error;
        EXPECT_TRUE(a.client_mic_verified);
    }
    {
        // Here the client has to stop by itself, so its error is the one examined; the acceptor
        // just sees the exchange end.
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0, kt::ServerMic::Corrupt);
        const auto o = run(acceptor.port(), Login{}, tmp.path() / "known");
        EXPECT_NE(o.error.find("SEC_E_MESSAGE_ALTERED: the server's mechListMIC does not verify"),
                  std::string::npos)
            << o.error;
    }
}

TEST_F(KerberosNla, EarlyUserAuthorizationResults) {
    kdc.use_client_config("kdc = tcp/127.0.0.1:" + std::to_string(kdc.tcp_port()));
    {
        // The credentials are accepted and the refusal comes only afterwards, in the early result.
        // The value 5 has to surface as the typed AccessDenied error, not merely as text.
        kt::CredsspAcceptor acceptor(HYBRID_EX, 5);
        const auto o = run(acceptor.port(), Login{}, tmp.path() / "known");
        // Fatal on purpose: the lines below dereference the optional.
        ASSERT_TRUE(o.connection_error) << o.error;
        EXPECT_EQ(o.connection_error->context(), "CredSSP");
        EXPECT_TRUE(std::holds_alternative<tessel::connector::kind::AccessDenied>(
            o.connection_error->kind()));
    }
    {
        // A value the client does not know must not pass for success. The different context shows
        // that it fails as an unreadable result, not as a refusal.
        kt::CredsspAcceptor acceptor(HYBRID_EX, 1);
        const auto o = run(acceptor.port(), Login{}, tmp.path() / "known");
        ASSERT_TRUE(o.connection_error) << o.error;
        EXPECT_EQ(o.connection_error->context(), "EarlyUserAuthResult");
        EXPECT_NE(o.error.find("got invalid Early User Authorization Result: 1"), std::string::npos)
            << o.error;
    }
}

TEST_F(KerberosNla, FailuresCarryTheirSecurityStatus) {
    kdc.use_client_config("kdc = tcp/127.0.0.1:" + std::to_string(kdc.tcp_port()));
    struct Case {
        std::string name;
        Login login;
        std::string text;
    };
    // Each login breaks one thing. A wrong password and an unknown user fail when the client asks
    // for its first ticket, and an unknown service fails when it asks for TERMSRV/elsewhere, which
    // the realm does not have. The last one sends the request to a port where nothing listens,
    // overriding the good krb5.conf entry.
    Login wrong_password;
    wrong_password.password = "not-it";
    Login unknown_user;
    unknown_user.user = std::string("mallory@") + kt::REALM;
    Login unknown_service;
    unknown_service.server_name = "elsewhere";
    Login dead_kdc;
    dead_kdc.kerberos = tessel::connector::credssp::KerberosConfig{
        "tcp://127.0.0.1:" + std::to_string(tolvarin::testing::free_port()), {}};
    const Case cases[] = {
        {"wrong password", wrong_password, "SEC_E_LOGON_DENIED: "},
        {"unknown user", unknown_user, "SEC_E_LOGON_DENIED: "},
        {"unknown service", unknown_service, "SEC_E_WRONG_PRINCIPAL: "},
        {"no KDC listening", dead_kdc, "failed to send KDC request over TCP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
        const auto o = run(acceptor.port(), c.login, tmp.path() / "known");
        EXPECT_NE(o.error.find(c.text), std::string::npos) << o.error;
        // Whatever went wrong, the message must contain neither the correct password nor the
        // mistyped one, since error texts tend to end up in logs.
        EXPECT_EQ(o.error.find(kt::PASSWORD), std::string::npos);
        EXPECT_EQ(o.error.find("not-it"), std::string::npos);
    }
    // The logon failures name the NT status.
    kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
    const auto o = run(acceptor.port(), wrong_password, tmp.path() / "known");
    EXPECT_NE(o.error.find("STATUS_LOGON_FAILURE"), std::string::npos) << o.error;
}

// Without a KDC for the realm, Negotiate falls back to NTLM, as the Windows package does.
TEST_F(KerberosNla, NoKdcForTheRealmMeansNtlm) {
    // Removes the only source of a KDC, as the identities below bring no configuration of their
    // own.
    kdc.use_client_config("");
    struct Case {
        std::string user;
        std::optional<std::string> domain;
        bool kerberos;
    };
    const Case cases[] = {{"alice", std::nullopt, false},
                          {"alice@" + std::string(kt::REALM), std::nullopt, false},
                          {"alice", "WORKGROUP", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        tessel::connector::credssp::PasswordIdentity id{c.user, c.domain,
                                                        tessel::core::SecretString{"pw"}};
        tessel::connector::credssp::ClientState state;
        state.identity = std::move(id);
        state.service_principal_name = "TERMSRV/localhost";
        state.server_public_key = {1, 2, 3};
        // The provider is driven directly, without a socket or an acceptor, because the first
        // token alone shows which mechanism it chose.
        NegotiateProvider provider;
        auto started = provider.start(std::move(state));
        ASSERT_TRUE(started);
        auto step = started->client->process(started->first);
        // There is no earlier reply to hand in, so the step is resumed with nothing. The test
        // wants a finished result from this first resume, with nothing to fetch in between.
        auto r = step->resume(std::nullopt);
        auto* done = std::get_if<1>(&r);
        ASSERT_TRUE(done && *done);
        const auto& token = *(*done)->request.nego_token;
        // Protects the seven-byte slice below. The signature at the very start also shows that the
        // NTLM token is sent bare, not wrapped in SPNEGO.
        ASSERT_GE(token.size(), 8u);
        EXPECT_EQ(std::string(token.begin(), token.begin() + 7), "NTLMSSP");
    }
}

TEST(KdcLocation, FromConfigurationThenKrb5Conf) {
    // Needed only for use_client_config(); the hosts below are looked up in text and not
    // contacted.
    kt::KdcFixture kdc;
    ASSERT_EQ(kdc.error(), "");
    using Cfg = tessel::connector::credssp::KerberosConfig;
    struct Case {
        std::string krb5_conf;
        std::optional<std::string> url;
        std::optional<KdcTarget> want;
    };
    const Case cases[] = {
        {"", "tcp://kdc.example:88", KdcTarget{KdcProtocol::Tcp, "tcp://kdc.example:88", false}},
        {"", "udp://kdc.example", KdcTarget{KdcProtocol::Udp, "udp://kdc.example", false}},
        {"", "https://proxy.example/KdcProxy",
         KdcTarget{KdcProtocol::Https, "https://proxy.example/KdcProxy", false}},
        {"", "kdc.example:750", KdcTarget{KdcProtocol::Tcp, "tcp://kdc.example:750", false}},
        {"kdc = tcp/[::1]:88", std::nullopt, KdcTarget{KdcProtocol::Tcp, "tcp://[::1]:88", false}},
        {"kdc = kdc.example", std::nullopt, KdcTarget{KdcProtocol::Udp, "udp://kdc.example", true}},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.krb5_conf + " / " + c.url.value_or("-"));
        kdc.use_client_config(c.krb5_conf);
        std::optional<Cfg> cfg;
        if (c.url) cfg = Cfg{c.url, {}};
        EXPECT_EQ(locate_kdc(kt::REALM, cfg), c.want);
    }
}

TEST(KdcLocation, RealmFromCredentials) {
    struct Case {
        std::string user;
        std::optional<std::string> domain;
        std::optional<std::string> realm;
    };
    // A realm inside the user name beats the separate domain: "CORP\alice" with the domain "other"
    // gives CORP. Results are in upper case. An empty domain counts as none, and so does the empty
    // part after the @ in "alice@".
    const Case cases[] = {{"alice@corp.example", std::nullopt, "CORP.EXAMPLE"},
                          {"CORP\\alice", "other", "CORP"},
                          {"alice", "corp.example", "CORP.EXAMPLE"},
                          {"alice", "", std::nullopt},
                          {"alice", std::nullopt, std::nullopt},
                          {"alice@", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(credential_realm(c.user, c.domain), c.realm);
    }
}

TEST(KerberosErrors, StatusesAndNtStatuses) {
    // The text is built as status, detail, and the NT status in brackets.
    EXPECT_EQ(kerberos_error(KRB5KRB_AP_ERR_SKEW, "skew").to_string(),
              "SEC_E_TIME_SKEW: skew (STATUS_TIME_DIFFERENCE_AT_DC)");
    EXPECT_EQ(kerberos_error(KRB5KDC_ERR_PREAUTH_FAILED, "pw").to_string(),
              "SEC_E_LOGON_DENIED: pw (STATUS_LOGON_FAILURE)");
    // An unreachable KDC must stay distinguishable from a refused logon, so its status is compared
    // on its own.
    EXPECT_EQ(kerberos_error(KRB5_KDC_UNREACH, "gone").status, SEC_E_NO_AUTHENTICATING_AUTHORITY);
}

}  // namespace
}  // namespace tessel::sspi
