#include "tessel/connector/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/replay.hpp"
#include "support/server_frames.hpp"
#include "support/test_config.hpp"
#include "tessel/pdu/nego.hpp"

namespace tessel::connector {
namespace {

using namespace testing;  // NOLINT: test helpers
using pdu::nego::SecurityProtocol;

ConnectionSequence make(Config c = test_config(), svc::StaticChannelSet channels = {}) {
    return ConnectionSequence{std::move(c), "127.0.0.1", std::move(channels)};
}

// ---- The recorded xrdp session, replayed -----------------------------------------------------

TEST(ConnectionSequence, RecordedXrdpSessionReachesConnected) {
    const auto frames = recorded_xrdp_frames();
    ASSERT_FALSE(frames.empty());
    LogCapture logs;
    auto seq = make(test_config(), two_channels());
    auto outcome = replay(seq, frames);
    ASSERT_TRUE(outcome) << outcome.error().to_string_alternate();
    EXPECT_EQ(outcome->frames_used, frames.size());
    ASSERT_TRUE(seq.is_connected()) << seq.state_name();
    EXPECT_EQ(seq.state_name(), "Connected");
    EXPECT_EQ(seq.next_frame_hint(), nullptr);

    auto result = seq.take_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->io_channel_id, 1003);
    EXPECT_EQ(result->user_channel_id, 1006);
    EXPECT_EQ(result->desktop_size, (DesktopSize{1024, 768}));
    std::vector<std::uint16_t> ids;
    for (const auto& ch : result->static_channels.channels())
        ids.push_back(ch.channel_id.value_or(0));
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{1004, 1005}));
    EXPECT_EQ(result->static_channels.user_channel_id(), 1006);
    // The activation kept for reactivations holds no copy of the password.
    EXPECT_TRUE(result->connection_activation.config().credentials.secret().empty());
    EXPECT_TRUE(result->connection_activation.restart_copy().config().credentials.secret().empty());
    // xrdp's Control PDUs carry its own channel in other fields than the client expects.
    EXPECT_EQ(
        logs.messages(),
        (std::vector<std::string>{
            "Server Control (Cooperate) has non-zero grant_id or control_id",
            "Server Control (Granted Control) had invalid grant_id, expected 1006, but got 0"}));
    // The sequence is spent once its result is taken.
    core::WriteBuf out;
    EXPECT_FALSE(seq.step({}, out));
}

TEST(ConnectionSequence, SteppingAConnectedSequenceFails) {
    LogCapture quiet;
    auto seq = make(test_config(), two_channels());
    ASSERT_TRUE(replay(seq, recorded_xrdp_frames()));
    core::WriteBuf out;
    auto r = seq.step({}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[already connected] general error");
    EXPECT_FALSE(seq.take_result());
}

TEST(ConnectionSequence, RecordedSessionWritesTheExpectedFrames) {
    LogCapture quiet;
    auto seq = make(test_config(), two_channels());
    auto outcome = replay(seq, recorded_xrdp_frames());
    ASSERT_TRUE(outcome);
    // Connection Request, Connect-Initial, Erect Domain, Attach User, the joins (one step),
    // Client Info, the licence reply, Confirm Active, four finalization PDUs.
    ASSERT_EQ(outcome->written.size(), 12u);
    EXPECT_EQ(outcome->written[2].size(), 12u);
    EXPECT_EQ(outcome->written[3].size(), 8u);
    EXPECT_EQ(outcome->written[4].size(), 4u * 12u);  // user, I/O and two static channels
    const auto joins = sent_mcs(outcome->written[4]);
    std::vector<std::uint16_t> joined;
    for (const auto& m : joins)
        joined.push_back(std::get<pdu::mcs::ChannelJoinRequest>(m.msg).channel_id);
    std::sort(joined.begin(), joined.end());
    EXPECT_EQ(joined, (std::vector<std::uint16_t>{1003, 1004, 1005, 1006}));
    // The licence reply answers the indication with its own initiator and channel.
    const auto licence = sent_data(outcome->written[6]);
    ASSERT_EQ(licence.size(), 1u);
    EXPECT_EQ(licence[0].initiator, 1006);
    EXPECT_EQ(licence[0].channel, 1003);
    EXPECT_EQ(licence[0].user_data[4], 0x13);  // New License Request
}

// Every truncation and every bit flip of the recorded frames ends in a clean error or a
// connection, never a crash or a hang.
TEST(ConnectionSequence, MutatedRecordedFramesFailCleanly) {
    const auto frames = recorded_xrdp_frames();
    LogCapture quiet;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (std::size_t cut = 0; cut < frames[f].size();
             cut += std::max<std::size_t>(1, frames[f].size() / 16)) {
            auto mutated = frames;
            mutated[f].resize(cut);
            auto seq = make(test_config(), two_channels());
            auto r = replay(seq, mutated);
            EXPECT_FALSE(r && seq.is_connected()) << "frame " << f << " cut at " << cut;
        }
        for (std::size_t bit = 0; bit < frames[f].size() * 8; bit += 7) {
            auto mutated = frames;
            mutated[f][bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            auto seq = make(test_config(), two_channels());
            (void)replay(seq, mutated);
        }
    }
}

// ---- Connection initiation ---------------------------------------------------------------

TEST(ConnectionSequence, WithoutTlsAndCredsspTheFirstStepFails) {
    Config c = test_config();
    c.enable_tls = false;
    auto seq = make(std::move(c));
    core::WriteBuf out;
    auto r = seq.step_without_input(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[Initiation] reason: standard RDP security is not supported");
    EXPECT_TRUE(out.is_empty());
    auto again = seq.step_without_input(out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "[connector sequence state is consumed (this is a bug)] general error");
    EXPECT_EQ(seq.next_frame_hint(), nullptr);
}

struct RequestCase {
    const char* name;
    Credentials credentials;
    std::optional<pdu::nego::NegoRequestData> request_data;
    bool tls, credssp;
    std::vector<std::uint8_t> expected;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(ConnectionSequence, ConnectionRequestCarriesTheCookieOrToken) {
    const auto neg = [](std::uint8_t proto) {
        return std::vector<std::uint8_t>{0x01, 0x00, 0x08, 0x00, proto, 0x00, 0x00, 0x00};
    };
    const auto request = [&](std::string_view line, std::uint8_t proto) {
        std::vector<std::uint8_t> v{0x03,
                                    0x00,
                                    0x00,
                                    static_cast<std::uint8_t>(19 + line.size()),
                                    static_cast<std::uint8_t>(14 + line.size()),
                                    0xE0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
        auto l = bytes_of(line);
        v.insert(v.end(), l.begin(), l.end());
        auto n = neg(proto);
        v.insert(v.end(), n.begin(), n.end());
        return v;
    };
    std::vector<RequestCase> cases;
    cases.push_back({"user name cookie", UsernamePassword{"u", core::SecretString{"p"}},
                     std::nullopt, true, false, request("Cookie: mstshash=u\r\n", 0x01)});
    cases.push_back({"smart card, no line", SmartCard{core::SecretString{"1234"}, std::nullopt},
                     std::nullopt, true, true, request("", 0x0B)});
    cases.push_back({"routing token wins", UsernamePassword{"u", core::SecretString{"p"}},
                     pdu::nego::RoutingToken{"tok"}, false, true,
                     request("Cookie: msts=tok\r\n", 0x0A)});
    cases.push_back({"empty user name", UsernamePassword{"", core::SecretString{}}, std::nullopt,
                     true, false, request("Cookie: mstshash=\r\n", 0x01)});
    for (auto& c : cases) {
        Config cfg = test_config();
        cfg.credentials = std::move(c.credentials);
        cfg.request_data = c.request_data;
        cfg.enable_tls = c.tls;
        cfg.enable_credssp = c.credssp;
        auto seq = make(std::move(cfg));
        core::WriteBuf out;
        auto r = seq.step_without_input(out);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r->size(), c.expected.size()) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(out.filled().begin(), out.filled().end()), c.expected)
            << c.name;
        EXPECT_EQ(seq.state_name(), "ConnectionInitiationWaitResponse");
        EXPECT_NE(seq.next_frame_hint(), nullptr);
    }
}

TEST(ConnectionSequence, ControlCharactersAndOverlongCookiesAreRefused) {
    for (std::string user :
         {std::string("bob\r\nX-Injected: 1"), std::string("a\x01"), std::string(230, 'a')}) {
        Config cfg = test_config();
        cfg.credentials = UsernamePassword{user, core::SecretString{"p"}};
        auto seq = make(std::move(cfg));
        core::WriteBuf out;
        auto r = seq.step_without_input(out);
        ASSERT_FALSE(r) << user;
        EXPECT_NE(r.error().kind_as<kind::Encode>(), nullptr) << r.error().to_string();
        EXPECT_EQ(r.error().context(), "encode error");
        EXPECT_TRUE(out.is_empty());
    }
}

struct ConfirmCase {
    const char* name;
    bool tls, credssp;
    std::vector<std::uint8_t> confirm;
    std::string error;  // empty: accepted
    bool credssp_next = false;
};

TEST(ConnectionSequence, ConnectionConfirmIsCheckedAgainstTheRequest) {
    const std::vector<ConfirmCase> cases = {
        {"no negotiation data", true, false, connection_confirm_without_negotiation(),
         "[Initiation] reason: client advertised SSL, but server selected STANDARD_RDP_SECURITY"},
        {"SSL after HYBRID request", false, true, connection_confirm(SecurityProtocol::SSL),
         "[Initiation] reason: client advertised HYBRID | HYBRID_EX, but server selected SSL"},
        {"failure code 5", true, false, negotiation_failure(5),
         "[negotiation failure] negotiation failure: server requires Enhanced RDP Security with "
         "CredSSP"},
        {"failure code 7", true, false, negotiation_failure(7),
         "[negotiation failure] negotiation failure: unknown negotiation failure (code: "
         "0x00000007)"},
        {"SSL accepted", true, false, connection_confirm(SecurityProtocol::SSL), ""},
        {"HYBRID_EX leads through CredSSP", true, true,
         connection_confirm(SecurityProtocol::HYBRID_EX), "", true},
        {"truncated confirm",
         true,
         false,
         {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0},
         "[decode error] decode error"},
    };
    LogCapture quiet;
    for (const auto& c : cases) {
        Config cfg = test_config();
        cfg.enable_tls = c.tls;
        cfg.enable_credssp = c.credssp;
        auto seq = make(std::move(cfg));
        core::WriteBuf out;
        ASSERT_TRUE(seq.step_without_input(out));
        auto r = seq.step(c.confirm, out);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_TRUE(r->is_nothing());
        ASSERT_TRUE(seq.should_perform_security_upgrade()) << c.name;
        seq.security_upgrade_done();
        EXPECT_EQ(seq.should_perform_credssp(), c.credssp_next) << c.name;
        if (c.credssp_next) seq.finish_credssp();
        EXPECT_EQ(seq.state_name(), "BasicSettingsExchangeSendInitial") << c.name;
    }
}

TEST(ConnectionSequenceDeathTest, UpgradeAndCredsspOutOfTurnAreCallerBugs) {
    auto seq = make();
    EXPECT_DEATH(seq.security_upgrade_done(),
                 "assertion failed: self.should_perform_security_upgrade\\(\\)");
    EXPECT_DEATH(seq.finish_credssp(), "assertion failed: self.should_perform_credssp\\(\\)");
}

// Steps a TLS sequence up to the Connect-Response and returns it.
ConnectionSequence at_connect_response(svc::StaticChannelSet channels = {}) {
    auto seq = make(test_config(), std::move(channels));
    core::WriteBuf out;
    EXPECT_TRUE(seq.step_without_input(out));
    EXPECT_TRUE(seq.step(connection_confirm(SecurityProtocol::SSL), out));
    seq.security_upgrade_done();
    EXPECT_TRUE(seq.step_without_input(out));  // Connect-Initial
    EXPECT_EQ(seq.state_name(), "BasicSettingsExchangeWaitResponse");
    return seq;
}

TEST(ConnectionSequence, ServerSecurityMustBeNone) {
    auto blocks = server_blocks({});
    blocks.security.server_cert = {1, 2, 3};
    auto seq = at_connect_response();
    core::WriteBuf out;
    auto r = seq.step(connect_response(blocks), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[can't satisfy server security settings] general error");
}

TEST(ConnectionSequence, ServerCoreBlockDecidesWhetherChannelsAreJoined) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> early_flags;
        bool joins;
    };
    const Case cases[] = {
        {"no early capability flags", std::nullopt, true},
        {"flags without skip", 0x01, true},
        {"skip channel join", pdu::gcc::ServerEarlyCapabilityFlags::SKIP_CHANNELJOIN_SUPPORTED,
         false},
    };
    for (const auto& c : cases) {
        auto seq = at_connect_response();
        core::WriteBuf out;
        ASSERT_TRUE(seq.step(connect_response(server_blocks({}, c.early_flags)), out)) << c.name;
        ASSERT_TRUE(seq.step_without_input(out));
        ASSERT_TRUE(seq.step_without_input(out));
        ASSERT_TRUE(seq.step(attach_user_confirm(), out));
        EXPECT_EQ(seq.state_name(), c.joins ? "ChannelConnection" : "SecureSettingsExchange")
            << c.name;
    }
}

TEST(ConnectionSequence, SkipChannelJoinAndWarnedBlocks) {
    LogCapture logs;
    auto blocks =
        server_blocks({1004}, pdu::gcc::ServerEarlyCapabilityFlags::SKIP_CHANNELJOIN_SUPPORTED);
    blocks.message_channel = pdu::gcc::ServerMessageChannelData{1010};
    blocks.multi_transport_channel = pdu::gcc::ServerMultiTransportChannelData{{0x01}};
    auto seq = at_connect_response(two_channels());
    core::WriteBuf out;
    ASSERT_TRUE(seq.step(connect_response(blocks), out));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Unexpected ServerMessageChannelData GCC block (not supported)",
                  "Unexpected MultiTransportChannelData GCC block (not supported)"}));
    ASSERT_TRUE(seq.step_without_input(out));  // erect domain
    ASSERT_TRUE(seq.step_without_input(out));  // attach user
    ASSERT_TRUE(seq.step(attach_user_confirm(), out));
    EXPECT_EQ(seq.state_name(), "SecureSettingsExchange");
    EXPECT_EQ(out.filled_len(), 12u + 8u);  // no join request
}

// ---- Client Info and the output buffer ------------------------------------------------------

std::vector<std::uint8_t> utf16(std::string_view s) {
    std::vector<std::uint8_t> v;
    for (char c : s) {
        v.push_back(static_cast<std::uint8_t>(c));
        v.push_back(0);
    }
    return v;
}

bool contains(core::Bytes hay, const std::vector<std::uint8_t>& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(ConnectionSequence, ClientInfoBytesAreWipedFromAReusedBuffer) {
    auto seq = at_connect_response();
    core::WriteBuf out;
    ASSERT_TRUE(seq.step(connect_response(server_blocks({})), out));
    ASSERT_TRUE(seq.step_without_input(out));
    ASSERT_TRUE(seq.step_without_input(out));
    ASSERT_TRUE(seq.step(attach_user_confirm(), out));
    ASSERT_TRUE(seq.step_without_input(out));
    ASSERT_TRUE(seq.step(channel_join_confirm(IO_CHANNEL, IO_CHANNEL), out));
    ASSERT_TRUE(seq.step(channel_join_confirm(USER_CHANNEL, USER_CHANNEL), out));
    out.clear();
    ASSERT_EQ(seq.state_name(), "SecureSettingsExchange");

    ASSERT_TRUE(seq.step_without_input(out));
    EXPECT_TRUE(seq.output_carries_credentials());
    EXPECT_TRUE(seq.config().credentials.secret().empty());  // the sequence's own copy is gone
    EXPECT_EQ(seq.config().credentials.username(), TEST_USER);
    const core::Bytes sent = out.filled();  // a view of the buffer's own storage
    const auto password = utf16(TEST_PASSWORD);
    ASSERT_TRUE(contains(sent, password));
    out.clear();  // the caller has sent it

    ASSERT_TRUE(seq.step_without_input(out));  // connect-time auto-detection writes nothing
    EXPECT_FALSE(seq.output_carries_credentials());
    EXPECT_FALSE(contains(sent, password));
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(seq.state_name(), "LicensingExchange");
}

}  // namespace
}  // namespace tessel::connector
