#include "tessel/connector/connection_activation.hpp"

#include <gtest/gtest.h>

#include "support/server_frames.hpp"
#include "support/test_config.hpp"

namespace tessel::connector {
namespace {

using namespace testing;  // NOLINT: test helpers
namespace rdp = pdu::rdp;

ConnectionActivationSequence make() {
    return {test_config(), IO_CHANNEL, USER_CHANNEL};
}

rdp::CapabilitySet mfu(std::uint32_t size) {
    return {rdp::MultifragmentUpdateCapability{size}};
}

// Steps the Demand Active and returns the Confirm Active's capability sets.
std::vector<rdp::CapabilitySet> confirm_sets(ConnectionActivationSequence& seq,
                                             std::vector<rdp::CapabilitySet> server_sets,
                                             std::uint16_t channel = IO_CHANNEL) {
    core::WriteBuf out;
    auto frame =
        share_control(rdp::ServerDemandActive{{'R'}, std::move(server_sets), 0}, SHARE_ID, channel);
    auto r = seq.step(frame, out);
    EXPECT_TRUE(r) << r.error().to_string_alternate();
    auto sent = sent_share_control(out.filled());
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].share_id, SHARE_ID);
    EXPECT_EQ(sent[0].pdu_source, USER_CHANNEL);
    const auto* confirm = std::get_if<rdp::ClientConfirmActive>(&sent[0].pdu);
    EXPECT_NE(confirm, nullptr);
    if (!confirm) return {};
    EXPECT_EQ(confirm->originator_id, 0x03EA);
    EXPECT_EQ(confirm->source_descriptor,
              (std::vector<std::uint8_t>{'T', 'E', 'S', 'S', 'E', 'L'}));
    return confirm->capability_sets;
}

TEST(ConnectionActivation, MultifragmentSetsOfTheServerAreEchoedFirst) {
    struct Case {
        std::vector<rdp::CapabilitySet> server;
        std::vector<std::uint32_t> expected_mfu;  // in the order sent
        bool mfu_last;
    };
    const Case cases[] = {
        {{}, {8'388'608}, true},
        {{mfu(1000)}, {1000}, false},
        {{mfu(1000), {rdp::GeneralCapability{}}, mfu(2000)}, {1000, 2000}, false},
    };
    for (const auto& c : cases) {
        auto seq = make();
        auto sets = confirm_sets(seq, c.server);
        std::vector<std::uint32_t> mfus;
        for (const auto& s : sets) {
            if (const auto* m = s.get_if<rdp::MultifragmentUpdateCapability>())
                mfus.push_back(m->max_request_size);
        }
        EXPECT_EQ(mfus, c.expected_mfu);
        ASSERT_FALSE(sets.empty());
        EXPECT_EQ(sets.back().get_if<rdp::MultifragmentUpdateCapability>() != nullptr, c.mfu_last);
        EXPECT_EQ(sets.size(), 15u + c.expected_mfu.size());
    }
}

TEST(ConnectionActivation, DesktopSizeComesFromTheFirstBitmapSet) {
    for (auto [server_size, expected] :
         {std::pair{std::optional<DesktopSize>{}, DesktopSize{1024, 768}},
          {DesktopSize{1280, 720}, DesktopSize{1280, 720}}}) {
        std::vector<rdp::CapabilitySet> server;
        if (server_size) {
            server.push_back(
                {rdp::BitmapCapability{24, server_size->width, server_size->height, true, 0}});
            server.push_back({rdp::BitmapCapability{24, 1, 1, true, 0}});
        }
        auto seq = make();
        const auto sets = confirm_sets(seq, server);
        const rdp::BitmapCapability* bitmap = nullptr;
        for (const auto& s : sets) {
            if (!bitmap) bitmap = s.get_if<rdp::BitmapCapability>();
        }
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ((DesktopSize{bitmap->desktop_width, bitmap->desktop_height}), expected);
        EXPECT_EQ(seq.desktop_size(), expected);
    }
}

TEST(ConnectionActivation, OddServerValuesOnlyWarn) {
    LogCapture logs;
    auto seq = make();
    // The encoder always writes version 0x0200: the General set here is written as raw bytes.
    confirm_sets(
        seq,
        {{rdp::UnknownCapability{rdp::GeneralCapability::TYPE, std::vector<std::uint8_t>(20, 0)}}},
        1010);
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"Unexpected channel ID for received Share Control Pdu",
                                        "Unexpected protocol version"}));
    EXPECT_EQ(seq.state(), ConnectionActivationStateKind::ConnectionFinalization);
}

// Runs the capabilities exchange and the four client finalization PDUs.
void to_wait_for_response(ConnectionActivationSequence& seq) {
    confirm_sets(seq, {});
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(seq.next_frame_hint(), nullptr);
        core::WriteBuf out;
        auto r = seq.step({}, out);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->size(), out.filled_len());
        auto frames = sent_share_control(out.filled());
        ASSERT_EQ(frames.size(), 1u);
        const auto& data = std::get<rdp::ShareDataHeader>(frames[0].pdu);
        EXPECT_EQ(data.stream_priority, rdp::StreamPriority::Medium);
        sent.emplace_back(data.pdu.name());
        if (const auto* sync = std::get_if<rdp::SynchronizePdu>(&data.pdu.body)) {
            EXPECT_EQ(sync->target_user_id, USER_CHANNEL);
        }
        if (data.pdu.is_font_list()) {
            EXPECT_EQ(std::get<2>(data.pdu.body), (rdp::FontPdu{0, 0, 3, 4}));
        }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"Synchronize PDU", "Control PDU", "Control PDU",
                                              "FontList PDU"}));
    EXPECT_NE(seq.next_frame_hint(), nullptr);
}

TEST(ConnectionActivation, FontMapFinalizesEvenAsTheFirstServerPdu) {
    auto seq = make();
    to_wait_for_response(seq);
    core::WriteBuf out;
    auto r = seq.step(font_map(), out);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_nothing());
    ASSERT_EQ(seq.state(), ConnectionActivationStateKind::Finalized);
    const auto& f = *seq.finalized();
    EXPECT_EQ(f.share_id, SHARE_ID);
    EXPECT_EQ(f.desktop_size, (DesktopSize{1024, 768}));
    EXPECT_EQ(f.io_channel_id, IO_CHANNEL);
    EXPECT_EQ(f.user_channel_id, USER_CHANNEL);
    EXPECT_TRUE(f.enable_server_pointer);
    EXPECT_EQ(seq.step(font_map(), out).error().to_string(),
              "[connector sequence state is finalized or consumed (this is a bug)] general error");
}

struct ServerPduCase {
    const char* name;
    std::vector<std::uint8_t> frame;
    const char* error;  // empty: accepted and still waiting
    std::vector<std::string> warnings;
};

TEST(ConnectionActivation, ServerPdusDuringFinalization) {
    const char* tolerant =
        "Unexpected ShareDataPdu during connection finalization; ignoring to match FreeRDP's "
        "tolerant behavior";
    const ServerPduCase cases[] = {
        {"synchronize", share_data({rdp::SynchronizePdu{1002}}), "", {}},
        {"cooperate", share_data({rdp::ControlPdu{rdp::ControlAction::Cooperate, 0, 0}}), "", {}},
        {"cooperate with ids",
         share_data({rdp::ControlPdu{rdp::ControlAction::Cooperate, 1, 2}}),
         "",
         {"Server Control (Cooperate) has non-zero grant_id or control_id"}},
        {"granted control",
         share_data({rdp::ControlPdu{rdp::ControlAction::GrantedControl, USER_CHANNEL, 1002}}),
         "",
         {}},
        {"granted control, wrong ids",
         share_data({rdp::ControlPdu{rdp::ControlAction::GrantedControl, 5, 6}}),
         "",
         {"Server Control (Granted Control) had invalid grant_id, expected 1007, but got 5",
          "Server Control (Granted Control) had invalid control_id, expected 1002, but got 6"}},
        {"request control",
         share_data({rdp::ControlPdu{rdp::ControlAction::RequestControl, 0, 0}}),
         "[unexpected control action] general error",
         {}},
        {"error info 0", share_data({rdp::ServerSetErrorInfoPdu{0}}), "", {}},
        {"error info",
         share_data({rdp::ServerSetErrorInfoPdu{0x0000000C}}),
         "[ServerSetErrorInfo] reason: server returned error info: ",
         {}},
        {"font list", share_data(rdp::ShareDataPdu::font_list({})), "", {tolerant}},
        {"save session info", share_data({rdp::SaveSessionInfoPdu{0, {}}}), "", {}},
        {"deactivate all",
         share_control(rdp::ServerDeactivateAll{{'R'}}),
         "[received unexpected Share Control Pdu (expected Share Data Header)] general error",
         {}},
        {"garbage",
         indication(std::vector<std::uint8_t>{1, 2, 3}),
         "[decode error] decode error",
         {}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto seq = make();
        to_wait_for_response(seq);
        core::WriteBuf out;
        auto r = seq.step(c.frame, out);
        if (*c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u)
                << c.name << ": " << r.error().to_string();
            EXPECT_EQ(seq.state(), ConnectionActivationStateKind::Consumed) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_TRUE(r->is_nothing());
            EXPECT_EQ(seq.state(), ConnectionActivationStateKind::ConnectionFinalization) << c.name;
        }
        EXPECT_EQ(logs.messages(), c.warnings) << c.name;
        EXPECT_TRUE(out.is_empty());
    }
}

TEST(ConnectionActivation, NotADemandActiveFails) {
    auto seq = make();
    core::WriteBuf out;
    auto r = seq.step(font_map(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "[unexpected Share Control Pdu (expected ServerDemandActive)] general error");
}

TEST(ConnectionActivation, RestartCopyRunsAgainAfterADeactivation) {
    auto seq = make();
    to_wait_for_response(seq);
    core::WriteBuf out;
    ASSERT_TRUE(seq.step(font_map(), out));
    auto again = seq.restart_copy();
    EXPECT_EQ(again.state(), ConnectionActivationStateKind::CapabilitiesExchange);
    EXPECT_EQ(again.io_channel_id(), IO_CHANNEL);
    EXPECT_EQ(again.user_channel_id(), USER_CHANNEL);
    // A new desktop size in the new Demand Active.
    auto sets = confirm_sets(again, {{rdp::BitmapCapability{32, 800, 600, true, 0}}});
    EXPECT_FALSE(sets.empty());
    // The session drives it through the generic interface: step while no hint, then frames.
    ConnectorSequence& driven = again;
    int sends = 0;
    while (!driven.next_frame_hint()) {
        ASSERT_TRUE(driven.step_without_input(out));
        ++sends;
    }
    EXPECT_EQ(sends, 4);
    ASSERT_TRUE(driven.step(font_map(), out));
    EXPECT_EQ(driven.state_name(), "Finalized");
    ASSERT_EQ(again.state(), ConnectionActivationStateKind::Finalized);
    EXPECT_EQ(again.finalized()->desktop_size, (DesktopSize{800, 600}));

    auto consumed = make();
    (void)consumed.step(font_map(), out);
    EXPECT_EQ(consumed.restart_copy().state(), ConnectionActivationStateKind::Consumed);
}

}  // namespace
}  // namespace tessel::connector
