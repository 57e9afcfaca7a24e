#include "tessel/connector/credssp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tessel::connector {
namespace {

using Vec = std::vector<std::uint8_t>;

// A key and a self-signed certificate, as DER.
std::pair<Vec, Vec> cert_and_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    Vec cert(der, der + len);
    OPENSSL_free(der);
    der = nullptr;
    len = i2d_PrivateKey(key, &der);
    Vec k(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return {cert, k};
}

TEST(CredsspStart, PasswordIdentityAndServicePrincipalName) {
    Credentials c = UsernamePassword{"alice", core::SecretString{"s3cret!"}};
    for (auto [domain, expected] :
         {std::pair{std::optional<std::string>{}, std::optional<std::string>{}},
          {std::optional<std::string>{""}, std::optional<std::string>{}},
          {std::optional<std::string>{"CORP"}, std::optional<std::string>{"CORP"}}}) {
        auto s = credssp::start_sequence(c, domain, 0x0B, "Server.Example", {1, 2}, std::nullopt);
        ASSERT_TRUE(s) << s.error().to_string();
        const auto& id = std::get<credssp::PasswordIdentity>(s->identity);
        EXPECT_EQ(id.username, "alice");
        EXPECT_EQ(id.domain, expected);
        EXPECT_EQ(id.password.expose(), "s3cret!");
        EXPECT_EQ(s->service_principal_name, "TERMSRV/Server.Example");
        EXPECT_EQ(s->selected_protocol, 0x0Bu);
        EXPECT_EQ(s->progress, credssp::Progress::Ongoing);
        EXPECT_EQ(s->debug_string().find("s3cret!"), std::string::npos);
    }
}

struct FaultCase {
    const char* name;
    Credentials credentials;
    const char* error;
};

TEST(CredsspStart, RefusedIdentitiesFailWithTheirTexts) {
    auto [cert, key] = cert_and_key();
    std::vector<FaultCase> cases;
    cases.push_back({"empty user", UsernamePassword{"", core::SecretString{"p"}},
                     "[invalid username] custom error"});
    cases.push_back({"CR in user", UsernamePassword{"a\rb", core::SecretString{"p"}},
                     "[invalid username] custom error"});
    cases.push_back({"no smart card config", SmartCard{core::SecretString{"1234"}, std::nullopt},
                     "[smart card configuration missing] general error"});
    cases.push_back({"certificate not DER",
                     SmartCard{core::SecretString{"1234"},
                               SmartCardIdentity{{1, 2, 3}, "r", "c", "p", SecretBytes{{9}}}},
                     "[can't parse certificate] general error"});
    cases.push_back({"key not DER",
                     SmartCard{core::SecretString{"1234"},
                               SmartCardIdentity{cert, "r", "c", "p", SecretBytes{{9}}}},
                     "[can't parse private key] general error"});
    for (const auto& c : cases) {
        auto s = credssp::start_sequence(c.credentials, std::nullopt, 2, "host", {}, std::nullopt);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().to_string(), c.error) << c.name;
    }
    Credentials good = SmartCard{core::SecretString{"1234"},
                                 SmartCardIdentity{cert, "r", "c", "p", SecretBytes{key}}};
    auto s = credssp::start_sequence(good, std::nullopt, 2, "host", {},
                                     credssp::KerberosConfig{"kdc", "pc"});
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(std::get<credssp::SmartCardLogon>(s->identity).pin.expose(), "1234");
    EXPECT_EQ(s->debug_string().find("1234"), std::string::npos);
}

}  // namespace
}  // namespace tessel::connector
