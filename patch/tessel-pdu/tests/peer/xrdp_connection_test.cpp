// The connection PDUs against a real server: xrdp, TLS security, from the X.224 request to
// the server's Font Map, with every MCS result code checked.
#include <gtest/gtest.h>

#include "peer/xrdp_server.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

using nego::SecurityProtocol;

template <class T>
std::vector<std::uint8_t> frame(T value) {
    auto bytes = core::encode_vec(x224::X224<T>{std::move(value)});
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().to_string());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

gcc::ClientGccBlocks client_blocks(std::uint32_t selected) {
    gcc::ClientGccBlocks b;
    b.core.desktop_width = 1024;
    b.core.desktop_height = 768;
    b.core.keyboard_layout = 0x409;
    b.core.client_build = 2600;
    b.core.client_name = "tessel-test";
    b.core.optional_data = {gcc::COLOR_DEPTH_8BPP,    1,        0, 24, 0x000A, 0x096B, "",
                            gcc::ConnectionType::LAN, selected, 0, 0,  0,      100,    100};
    b.network = gcc::ClientNetworkData{{{gcc::channel_name("cliprdr"), 0}}};
    return b;
}

std::vector<rdp::CapabilitySet> client_capabilities(std::uint16_t width, std::uint16_t height) {
    auto codecs = rdp::client_bitmap_codecs_from_names({});
    return {{rdp::GeneralCapability{rdp::MajorPlatformType::UNIX, 0, 0x0200, 0x0401, false, false}},
            {rdp::BitmapCapability{32, width, height, true, 0x08}},
            {rdp::OrderCapability{0x000A, {}, 0, 0, 0}},
            {rdp::BitmapCacheCapability{}},
            {rdp::InputCapability{0x017D, 0, gcc::KeyboardType::IbmEnhanced, 0, 12, ""}},
            {rdp::PointerCapability{32, 32}},
            {rdp::BrushCapability{}},
            {rdp::GlyphCacheCapability{}},
            {rdp::OffscreenBitmapCacheCapability{}},
            {rdp::VirtualChannelCapability{0, 0}},
            {rdp::SoundCapability{}},
            {rdp::LargePointerCapability{3}},
            {rdp::SurfaceCommandsCapability{0x52}},
            {codecs.value_or(rdp::BitmapCodecs{})},
            {rdp::FrameAcknowledgeCapability{20}},
            {rdp::MultifragmentUpdateCapability{8'388'608}}};
}

std::string hex_prefix(const std::vector<std::uint8_t>& b) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < b.size() && i < 24; ++i) {
        std::snprintf(buf, sizeof buf, "%02x ", b[i]);
        out += buf;
    }
    return out;
}

// The next slow-path frame's Send Data Indication; fast-path frames are skipped.
struct Indication {
    std::uint16_t initiator = 0;
    std::uint16_t channel = 0;
};

std::optional<std::vector<std::uint8_t>> next_indication(testing::Transport& t,
                                                         Indication* seen = nullptr) {
    for (int i = 0; i < 64; ++i) {
        auto f = t.read_frame();
        if (!f) return std::nullopt;
        if ((*f)[0] != 3) continue;  // fast-path output
        auto msg = core::decode<x224::X224<mcs::McsMessage>>(*f);
        EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().to_string());
        if (!msg) return std::nullopt;
        const auto* ind = std::get_if<mcs::SendDataIndication>(&msg->pdu.msg);
        EXPECT_NE(ind, nullptr) << "not a send data indication";
        if (!ind) return std::nullopt;
        if (seen) *seen = {ind->initiator_id, ind->channel_id};
        return std::vector<std::uint8_t>(ind->user_data.begin(), ind->user_data.end());
    }
    return std::nullopt;
}

TEST(XrdpConnection, ReachesTheFontMap) {
    testing::XrdpServer server;
    ASSERT_TRUE(server.error().empty()) << server.error();
    testing::Transport t{server.port()};
    ASSERT_TRUE(t.ok());

    // Connection initiation and the TLS upgrade.
    ASSERT_TRUE(t.send(
        frame(nego::ConnectionRequest{nego::Cookie{"tester"}, {}, {SecurityProtocol::SSL}})));
    auto cc_frame = t.read_frame();
    ASSERT_TRUE(cc_frame.has_value()) << server.log_tail();
    auto cc = core::decode<x224::X224<nego::ConnectionConfirm>>(*cc_frame);
    ASSERT_TRUE(cc.has_value()) << cc.error();
    const auto* rsp = std::get_if<nego::NegResponse>(&cc->pdu.result);
    ASSERT_NE(rsp, nullptr);
    ASSERT_EQ(rsp->protocol, SecurityProtocol{SecurityProtocol::SSL});
    ASSERT_TRUE(t.upgrade()) << server.log_tail();

    // Basic settings exchange.
    auto ci = mcs::ConnectInitial::with_gcc_blocks(client_blocks(SecurityProtocol::SSL));
    ASSERT_TRUE(ci.has_value());
    ASSERT_TRUE(t.send(frame(std::move(*ci))));
    auto crsp_frame = t.read_frame();
    ASSERT_TRUE(crsp_frame.has_value()) << server.log_tail();
    auto crsp = core::decode<x224::X224<mcs::ConnectResponse>>(*crsp_frame);
    ASSERT_TRUE(crsp.has_value()) << crsp.error();
    const auto& blocks = crsp->pdu.conference_create_response.gcc_blocks;
    EXPECT_TRUE(blocks.security.is_no_security());
    const std::uint16_t io = blocks.network.io_channel;
    ASSERT_EQ(blocks.network.channel_ids.size(), 1u);

    // Channel connection, every result checked.
    ASSERT_TRUE(t.send(frame(mcs::ErectDomainPdu{})));
    ASSERT_TRUE(t.send(frame(mcs::AttachUserRequest{})));
    auto auc_frame = t.read_frame();
    ASSERT_TRUE(auc_frame.has_value()) << server.log_tail();
    auto auc = core::decode<x224::X224<mcs::AttachUserConfirm>>(*auc_frame);
    ASSERT_TRUE(auc.has_value()) << auc.error();
    ASSERT_EQ(auc->pdu.result, mcs::RESULT_SUCCESSFUL) << mcs::result_name(auc->pdu.result);
    const std::uint16_t user = auc->pdu.initiator_id;
    for (std::uint16_t id : {user, io, blocks.network.channel_ids[0]}) {
        ASSERT_TRUE(t.send(frame(mcs::ChannelJoinRequest{user, id})));
        auto cjc_frame = t.read_frame();
        ASSERT_TRUE(cjc_frame.has_value()) << server.log_tail();
        auto cjc = core::decode<x224::X224<mcs::ChannelJoinConfirm>>(*cjc_frame);
        ASSERT_TRUE(cjc.has_value()) << cjc.error();
        EXPECT_EQ(cjc->pdu.result, mcs::RESULT_SUCCESSFUL) << mcs::result_name(cjc->pdu.result);
        EXPECT_EQ(cjc->pdu.channel_id, id);
    }

    // Secure settings exchange.
    rdp::ClientInfoPdu info;
    info.client_info.flags = 0x00430173;
    info.client_info.credentials = {"nobody", core::SecretString{"not-a-password"}, std::nullopt};
    info.client_info.extra_info = {
        rdp::AddressFamily::INet,
        "127.0.0.1",
        "C:\\",
        {rdp::TimezoneInfo{}, 0, rdp::PerformanceFlags{0x80}, std::nullopt}};
    core::WriteBuf out;
    ASSERT_TRUE(rdp::encode_client_info(user, io, info, out).has_value());
    ASSERT_TRUE(t.send(out.filled()));
    out.wipe();

    // Licensing is the connector's: xrdp sends a licence request even under TLS and waits for
    // the client's answer. This driver answers with a client error alert (STATUS_VALID_CLIENT,
    // no state transition), which xrdp accepts, then reads on to the Demand Active.
    std::optional<rdp::ShareControlHeader> demand;
    bool answered_licence = false;
    for (int i = 0; i < 8 && !demand; ++i) {
        Indication from;
        auto ud = next_indication(t, &from);
        ASSERT_TRUE(ud.has_value()) << t.last_error() << "\n" << server.log_tail();
        core::ReadCursor c{*ud};
        auto sec = rdp::BasicSecurityHeader::decode(c);
        ASSERT_TRUE(sec.has_value());
        // xrdp fills flagsHi of its licensing header with the message size, so only the flags
        // tell a licensing PDU from a Share Control PDU (whose first field is its length).
        const bool share_control = sec->flags == ud->size() && (sec->flags_hi & 0xFFF0) == 0x0010;
        if ((sec->flags & rdp::SecurityFlags::LICENSE_PKT) && !share_control) {
            if (!answered_licence) {
                const std::uint8_t alert[] = {0x80, 0, 0, 0, 0xFF, 0x03, 0x10, 0x00, 7, 0,
                                              0,    0, 2, 0, 0,    0,    4,    0,    0, 0};
                // xrdp sends its licensing PDUs with the client's user channel as initiator,
                // so answering "with the server's IDs" and "from the user channel" coincide.
                EXPECT_EQ(from.initiator, user);
                EXPECT_EQ(from.channel, io);
                ASSERT_TRUE(rdp::encode_send_data_request(from.initiator, from.channel, alert, out)
                                .has_value());
                ASSERT_TRUE(t.send(out.filled()));
                out.clear();
                answered_licence = true;
            }
            continue;
        }
        c = core::ReadCursor{*ud};
        auto h = rdp::ShareControlHeader::decode(c);
        ASSERT_TRUE(h.has_value()) << h.error() << " in " << hex_prefix(*ud);
        if (std::holds_alternative<rdp::ServerDemandActive>(h->pdu)) demand = std::move(*h);
    }
    ASSERT_TRUE(demand.has_value());
    const auto& da = std::get<rdp::ServerDemandActive>(demand->pdu);
    std::uint16_t width = 1024, height = 768;
    for (const auto& s : da.capability_sets) {
        if (const auto* b = s.get_if<rdp::BitmapCapability>()) {
            width = b->desktop_width;
            height = b->desktop_height;
        }
    }
    EXPECT_EQ(width, 1024);

    // Capabilities exchange and finalization.
    ASSERT_TRUE(rdp::encode_share_control(
                    user, io, demand->share_id,
                    rdp::ClientConfirmActive{
                        0x03EA, {'T', 'E', 'S', 'S', 'E', 'L'}, client_capabilities(width, height)},
                    out)
                    .has_value());
    for (auto pdu : {rdp::ShareDataPdu{rdp::SynchronizePdu{user}},
                     rdp::ShareDataPdu{rdp::ControlPdu{rdp::ControlAction::Cooperate, 0, 0}},
                     rdp::ShareDataPdu{rdp::ControlPdu{rdp::ControlAction::RequestControl, 0, 0}},
                     rdp::ShareDataPdu::font_list(rdp::FontPdu{0, 0, 3, 4})}) {
        ASSERT_TRUE(rdp::encode_share_control(
                        user, io, demand->share_id,
                        rdp::ShareDataHeader{
                            pdu, rdp::StreamPriority::Medium, {}, rdp::CompressionType::K8},
                        out)
                        .has_value());
    }
    ASSERT_TRUE(t.send(out.filled()));

    std::vector<std::string> seen;
    bool font_map = false;
    for (int i = 0; i < 16 && !font_map; ++i) {
        auto ud = next_indication(t);
        ASSERT_TRUE(ud.has_value()) << t.last_error() << "\n" << server.log_tail();
        core::ReadCursor c{*ud};
        auto h = rdp::ShareControlHeader::decode(c);
        ASSERT_TRUE(h.has_value()) << h.error();
        const auto* d = std::get_if<rdp::ShareDataHeader>(&h->pdu);
        ASSERT_NE(d, nullptr);
        seen.emplace_back(d->pdu.name());
        font_map = d->pdu.is_font_map();
    }
    EXPECT_TRUE(font_map);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Synchronize PDU"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Control PDU"), seen.end());
}

}  // namespace
}  // namespace tessel::pdu
