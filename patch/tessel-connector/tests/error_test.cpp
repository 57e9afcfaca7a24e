#include "tessel/connector/error.hpp"

#include <gtest/gtest.h>

#include "tessel/connector/config.hpp"

namespace tessel::connector {
namespace {

TEST(ConnectionError, DisplayTextsByKind) {
    const std::pair<ConnectionError, const char*> cases[] = {
        {ConnectionError::reason("Initiation", "standard RDP security is not supported"),
         "[Initiation] reason: standard RDP security is not supported"},
        {ConnectionError::general("already connected"), "[already connected] general error"},
        {ConnectionError::custom("LicensingErrorMessage"), "[LicensingErrorMessage] custom error"},
        {ConnectionError::access_denied("x"), "[x] access denied"},
        {ConnectionError::credssp("c", CredsspError{"bad token"}), "[c] CredSSP"},
        {ConnectionError::from(core::DecodeError::not_enough_bytes("X", 1, 4)),
         "[decode error] decode error"},
        {ConnectionError::from(core::EncodeError::invalid_field("X", "f", "r")),
         "[encode error] encode error"},
        {ConnectionError::negotiation("negotiation failure", NegotiationFailure{{1}}),
         "[negotiation failure] negotiation failure: server requires Enhanced RDP Security with "
         "TLS or "
         "CredSSP"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(ConnectionError, PayloadAndSourceAppearInTheAlternateAndDebugForms) {
    auto e = ConnectionError::from(core::DecodeError::not_enough_bytes("TpduHeader", 1, 3));
    EXPECT_EQ(
        e.to_string_alternate(),
        "[decode error] decode error, caused by: [TpduHeader] not enough bytes provided to decode: "
        "received 1 bytes, expected 3 bytes");
    auto r =
        ConnectionError::reason("ChannelJoinConfirm", "x").with_source(core::IntConversionError{});
    EXPECT_EQ(r.to_string(), "[ChannelJoinConfirm] reason: x");
    EXPECT_EQ(
        r.debug_string(),
        "Error { context: \"ChannelJoinConfirm\", kind: Reason(\"x\"), source: Some(out of range "
        "integral type conversion attempted) }");
    EXPECT_NE(r.source_as<core::IntConversionError>(), nullptr);
}

TEST(NegotiationFailure, TextsByCode) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {1, "server requires Enhanced RDP Security with TLS or CredSSP"},
        {2, "server only supports Standard RDP Security"},
        {3, "server lacks valid authentication certificate"},
        {4, "inconsistent security protocol flags"},
        {5, "server requires Enhanced RDP Security with CredSSP"},
        {6, "server requires Enhanced RDP Security with TLS and client certificate"},
        {7, "unknown negotiation failure (code: 0x00000007)"},
        {0xDEADBEEF, "unknown negotiation failure (code: 0xdeadbeef)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(NegotiationFailure{{code}}.to_string(), text);
    EXPECT_EQ(NegotiationFailure{{7}}.debug_string(), "NegotiationFailure(FailureCode(7))");
}

// ---- Configuration: secrets never printed, copies deep ------------------------------------

TEST(Config, DebugFormNeverShowsSecrets) {
    Config c;
    c.credentials = UsernamePassword{"alice", core::SecretString{"hunter2-pw"}};
    const std::string text = c.debug_string();
    EXPECT_EQ(text.rfind("Config { desktop_size: ", 0), 0u);
    EXPECT_NE(text.find("UsernamePassword { username: \"alice\", password: <redacted> }"),
              std::string::npos);
    EXPECT_EQ(text.find("hunter2-pw"), std::string::npos);

    SmartCardIdentity id{
        {0x30, 0x82}, "reader", "container", "csp", SecretBytes{{'K', 'E', 'Y', '!'}}};
    c.credentials = SmartCard{core::SecretString{"987654"}, std::move(id)};
    const std::string sc = c.debug_string();
    EXPECT_EQ(sc.find("987654"), std::string::npos);
    EXPECT_EQ(sc.find("KEY!"), std::string::npos);
    EXPECT_NE(sc.find("SmartCard { pin: <redacted>"), std::string::npos);
    EXPECT_NE(sc.find("private_key: <redacted>"), std::string::npos);
}

TEST(Config, CloneIsDeepAndSharesOnlyTheLicenceCache) {
    Config c;
    c.credentials = UsernamePassword{"alice", core::SecretString{"pw"}};
    c.license_cache = std::make_shared<NoopLicenseCache>();
    c.client_name = "one";
    Config copy = c.clone();
    c.client_name = "two";
    c.credentials = UsernamePassword{"bob", core::SecretString{"other"}};
    EXPECT_EQ(copy.client_name, "one");
    EXPECT_EQ(copy.credentials.username(), "alice");
    EXPECT_EQ(copy.credentials.secret().expose(), "pw");
    EXPECT_EQ(copy.license_cache, c.license_cache);
    EXPECT_EQ(NoopLicenseCache{}.debug_string(), "NoopLicenseCache");
}

TEST(Config, MovedFromSecretsAreEmpty) {
    SecretBytes key{{1, 2, 3}};
    SecretBytes moved = std::move(key);
    EXPECT_TRUE(key.expose().empty());  // NOLINT: checking the moved-from state on purpose
    EXPECT_EQ(moved.expose().size(), 3u);
    moved.wipe();
    EXPECT_TRUE(moved.expose().empty());
}

}  // namespace
}  // namespace tessel::connector
