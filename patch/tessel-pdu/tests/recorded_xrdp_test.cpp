// Frames recorded from a real xrdp (tests/fixtures/xrdp/record.sh) decode as what they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

std::vector<std::uint8_t> fixture(const char* name) {
    const auto path = std::filesystem::path(TOLVARIN_SOURCE_DIR) /
                      "patch/tessel-pdu/tests/fixtures/xrdp" / (std::string(name) + ".bin");
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// The user data of a recorded Send Data Indication frame; the view stays valid with `frame`.
core::Bytes indication_data(const std::vector<std::uint8_t>& frame) {
    auto msg = core::decode<x224::X224<mcs::SendDataIndication>>(frame);
    EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().to_string());
    return msg ? msg->pdu.user_data : core::Bytes{};
}

TEST(RecordedXrdp, ConnectionFrames) {
    auto cc = core::decode<x224::X224<nego::ConnectionConfirm>>(fixture("connection_confirm"));
    ASSERT_TRUE(cc.has_value()) << cc.error();
    EXPECT_EQ(std::get<nego::NegResponse>(cc->pdu.result).protocol.to_string(), "SSL");

    auto cr = core::decode<x224::X224<mcs::ConnectResponse>>(fixture("connect_response"));
    ASSERT_TRUE(cr.has_value()) << cr.error();
    const auto& blocks = cr->pdu.conference_create_response.gcc_blocks;
    EXPECT_TRUE(blocks.security.is_no_security());
    EXPECT_EQ(blocks.network.io_channel, 1003);
    EXPECT_EQ(blocks.network.channel_ids, (std::vector<std::uint16_t>{1004}));

    auto auc = core::decode<x224::X224<mcs::AttachUserConfirm>>(fixture("attach_user_confirm"));
    ASSERT_TRUE(auc.has_value()) << auc.error();
    EXPECT_EQ(auc->pdu.result, mcs::RESULT_SUCCESSFUL);
    for (const char* name :
         {"channel_join_confirm_user", "channel_join_confirm_io", "channel_join_confirm_cliprdr"}) {
        auto cjc = core::decode<x224::X224<mcs::ChannelJoinConfirm>>(fixture(name));
        ASSERT_TRUE(cjc.has_value()) << name << ": " << cjc.error();
        EXPECT_EQ(cjc->pdu.result, mcs::RESULT_SUCCESSFUL);
        EXPECT_EQ(cjc->pdu.initiator_id, auc->pdu.initiator_id);
    }
}

TEST(RecordedXrdp, ActivationAndFinalization) {
    const auto da_frame = fixture("demand_active");
    core::ReadCursor cur{indication_data(da_frame)};
    auto da = rdp::ShareControlHeader::decode(cur);
    ASSERT_TRUE(da.has_value()) << da.error();
    const auto* demand = std::get_if<rdp::ServerDemandActive>(&da->pdu);
    ASSERT_NE(demand, nullptr);
    const rdp::BitmapCapability* bitmap = nullptr;
    const rdp::GeneralCapability* general = nullptr;
    std::vector<std::uint16_t> unknown;
    for (const auto& s : demand->capability_sets) {
        if (!bitmap) bitmap = s.get_if<rdp::BitmapCapability>();
        if (!general) general = s.get_if<rdp::GeneralCapability>();
        if (s.get_if<rdp::UnknownCapability>()) unknown.push_back(s.type());
    }
    // xrdp also sends a set of type 6, which no capability set defines: kept as bytes.
    EXPECT_EQ(unknown, (std::vector<std::uint16_t>{6}));
    EXPECT_EQ(demand->capability_sets.size(), 13u);
    ASSERT_NE(bitmap, nullptr);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->protocol_version, rdp::CAPABILITY_PROTOCOL_VERSION);
    EXPECT_EQ(bitmap->desktop_width, 1024);
    EXPECT_EQ(bitmap->desktop_height, 768);
    // Re-encoded it decodes to the same value. (Not the same bytes: xrdp sends the font set
    // with an empty body, which the encoder writes in full, and garbage in a pad field.)
    auto again = core::encode_vec(*da);
    ASSERT_TRUE(again.has_value());
    auto back = core::decode<rdp::ShareControlHeader>(*again);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<rdp::ServerDemandActive>(back->pdu), *demand);

    struct Case {
        const char* name;
        const char* kind;
    };
    for (const auto& c :
         {Case{"synchronize", "Synchronize PDU"}, Case{"control_cooperate", "Control PDU"},
          Case{"control_granted", "Control PDU"}, Case{"font_map", "Font Map PDU"}}) {
        const auto frame = fixture(c.name);
        core::ReadCursor r{indication_data(frame)};
        auto h = rdp::ShareControlHeader::decode(r);
        ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error();
        EXPECT_EQ(std::get<rdp::ShareDataHeader>(h->pdu).pdu.name(), c.kind);
    }
    const auto granted_frame = fixture("control_granted");
    core::ReadCursor g{indication_data(granted_frame)};
    auto granted = rdp::ShareControlHeader::decode(g);
    ASSERT_TRUE(granted.has_value());
    const auto& control =
        std::get<rdp::ControlPdu>(std::get<rdp::ShareDataHeader>(granted->pdu).pdu.body);
    EXPECT_EQ(control.action, rdp::ControlAction::GrantedControl);
}

}  // namespace
}  // namespace tessel::pdu
