// rdp_start with Kerberos network-level authentication, through the dispatcher: an MIT KDC in
// a temporary realm found through krb5.conf (KRB5_CONFIG), and our own CredSSP acceptor, which
// speaks no RDP after the credentials. A session that authenticated therefore ends at the
// next step of the connection sequence: the acceptor closes where the server's answer to the
// client's conference request would come, and rdp_start answers that read's failure.
// MIT against MIT only: what a Windows server expects of the sealed fields is not checked here.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "sspi/kerberos_peer.hpp"
#include "support/command_app.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tolvarin::shell::Json;
using tolvarin::testing::CommandApp;
namespace kt = tessel::sspi::testing;

constexpr std::uint32_t HYBRID = 0x2;
constexpr std::uint32_t HYBRID_EX = 0x8;
// What rdp_start answers when the acceptor has closed after the credentials.
constexpr const char* AFTER_CREDENTIALS =
    "Failed to connect: [read frame by hint] custom error, caused by: not enough bytes";

class KerberosRdpStart : public ::testing::Test {
  protected:
    KerberosRdpStart() {
        (void)app.state().manage(manager);
        auto settings = std::make_shared<tolvarin::rdp::RdpStartSettings>();
        settings->data_dir = data.path();
        (void)app.state().manage(settings);
    }
    void SetUp() override { ASSERT_EQ(kdc.error(), ""); }

    Json args(std::uint16_t port, const std::string& user, const std::string& password,
              std::optional<std::string> domain) {
        Json a{{"frameCh", CommandApp::channel_ref(app.new_channel_id())},
               {"pointerCh", CommandApp::channel_ref(app.new_channel_id())},
               {"id", "krb"},
               {"width", 1024},
               {"height", 768},
               {"host", "127.0.0.1"},
               {"port", port},
               {"username", user},
               {"password", password}};
        if (domain) a["domain"] = *domain;
        return a;
    }
    void use_tcp_kdc() {
        kdc.use_client_config("kdc = tcp/127.0.0.1:" + std::to_string(kdc.tcp_port()));
    }

    tolvarin::testing::LogCapture log;
    tolvarin::testing::TempDir data;
    kt::KdcFixture kdc;
    CommandApp app;
    std::shared_ptr<tolvarin::rdp::RdpManager> manager =
        std::make_shared<tolvarin::rdp::RdpManager>();
};

struct Outcome {
    std::string code;
    std::string message;
};

Outcome answer_of(const tolvarin::shell::testing::Answer& r) {
    if (r.timed_out) return {"timed out", ""};
    if (r.ok) return {"ok", r.text};
    auto j = r.json();
    if (!j.is_object()) return {"not an error object", r.text};
    return {j.value("code", ""), j.value("message", "")};
}

// The credentials reach the acceptor sealed by the Kerberos context, whichever form names the
// realm; the acceptor then ends the connection where an RDP server would answer the client's
// conference request.
TEST_F(KerberosRdpStart, CredentialsReachTheServerAndTheSequenceGoesOn) {
    use_tcp_kdc();
    struct Case {
        std::string name;
        std::uint32_t protocol;
        std::string user;
        std::optional<std::string> domain;
    };
    const Case cases[] = {
        {"domain field, HYBRID_EX", HYBRID_EX, kt::USER, "tolvarin.test"},
        {"user@REALM, HYBRID", HYBRID, std::string(kt::USER) + "@" + kt::REALM, std::nullopt},
        {"REALM\\user, HYBRID_EX", HYBRID_EX, std::string(kt::REALM) + "\\" + kt::USER,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::CredsspAcceptor acceptor(c.protocol, 0);
        auto r = app.call("rdp_start", args(acceptor.port(), c.user, kt::PASSWORD, c.domain),
                          "main", 60s);
        const auto outcome = acceptor.outcome();
        EXPECT_EQ(outcome.error, "") << kdc.log_tail();
        EXPECT_EQ(outcome.credentials_user, kt::USER);
        EXPECT_EQ(outcome.credentials_password, kt::PASSWORD);
        const auto a = answer_of(r);
        EXPECT_EQ(a.code, "connect") << r.text;
        EXPECT_EQ(a.message, AFTER_CREDENTIALS);
        EXPECT_TRUE(manager->sessions.empty());
    }
    EXPECT_NE(kdc.log_tail().find("TERMSRV/127.0.0.1@TOLVARIN.TEST"), std::string::npos)
        << "no service ticket for the address rdp_start connected to";
    EXPECT_EQ(log.count(kt::PASSWORD), 0u);
}

TEST_F(KerberosRdpStart, RefusalsCarryTheirStatusAndNoPassword) {
    use_tcp_kdc();
    struct Case {
        std::string name;
        std::string password;
        std::uint32_t early_result;
        std::string code;
        std::string text;
    };
    const Case cases[] = {
        {"wrong password", "not-it-77", 0, "authentication",
         "Authentication failed: SEC_E_LOGON_DENIED: "},
        {"early result: access denied", kt::PASSWORD, 5, "permission-denied",
         "Current user lacks required privileges: AccessDenied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::CredsspAcceptor acceptor(HYBRID_EX, c.early_result);
        auto r = app.call("rdp_start", args(acceptor.port(), kt::USER, c.password, "TOLVARIN.TEST"),
                          "main", 60s);
        const auto a = answer_of(r);
        EXPECT_EQ(a.code, c.code) << r.text;
        EXPECT_TRUE(a.message.starts_with(c.text)) << r.text;
        EXPECT_EQ(r.text.find(c.password), std::string::npos);
        EXPECT_EQ(log.count(c.password), 0u);
        EXPECT_TRUE(manager->sessions.empty());
    }
}

// The KDC behind a KDC proxy served over HTTPS (python3-kdcproxy behind stunnel4), whose
// certificate is trusted only through SSL_CERT_FILE: without it the proxy is refused.
TEST_F(KerberosRdpStart, TicketsThroughAnHttpsKdcProxy) {
    kt::KdcProxyFixture proxy(kdc);
    ASSERT_EQ(proxy.error(), "");
    tolvarin::testing::Stunnel tls(proxy.port());
    ASSERT_TRUE(tls.started()) << "stunnel4 (Debian package stunnel4)";
    kdc.use_client_config("kdc = https://localhost:" + std::to_string(tls.port()) + "/KdcProxy");
    const char* was = std::getenv("SSL_CERT_FILE");
    const std::string saved = was ? was : "";
    struct Case {
        std::string name;
        bool trusted;
    };
    for (const auto& c : {Case{"untrusted certificate", false}, Case{"trusted", true}}) {
        SCOPED_TRACE(c.name);
        if (c.trusted)
            ::setenv("SSL_CERT_FILE", tls.cert_file().c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        kt::CredsspAcceptor acceptor(HYBRID_EX, 0);
        auto r = app.call("rdp_start", args(acceptor.port(), kt::USER, kt::PASSWORD, kt::REALM),
                          "main", 60s);
        const auto outcome = acceptor.outcome();
        const auto a = answer_of(r);
        if (c.trusted) {
            EXPECT_EQ(outcome.credentials_password, kt::PASSWORD) << outcome.error << proxy.log();
            EXPECT_EQ(a.message, AFTER_CREDENTIALS);
        } else {
            EXPECT_EQ(outcome.credentials_password, "");
            EXPECT_EQ(a.code, "connect") << r.text;
            EXPECT_EQ(a.message,
                      "Failed to connect: [failed to send KDC request over proxy] custom error, "
                      "caused by: SSL peer certificate or SSH remote key was not OK");
        }
    }
    if (was)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
