// The connection sequence's messages, written and read with this library only: the client's
// side as the connector builds it and the server's side with the server encoders, in memory.
#include <gtest/gtest.h>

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
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

template <class T>
T read(const std::vector<std::uint8_t>& bytes) {
    auto v = core::decode<x224::X224<T>>(bytes);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string());
    return std::move(v)->pdu;
}

// A server frame carrying a Share Control PDU on the I/O channel.
std::vector<std::uint8_t> server_share_control(rdp::ShareControlPdu pdu) {
    auto body = core::encode_vec(rdp::ShareControlHeader{std::move(pdu), 1002, 0x000103EA});
    EXPECT_TRUE(body.has_value());
    return frame(mcs::SendDataIndication{1002, 1003, *body});
}

rdp::ShareControlHeader client_reads_share_control(const std::vector<std::uint8_t>& bytes) {
    auto msg = read<mcs::McsMessage>(bytes);
    const auto* ind = std::get_if<mcs::SendDataIndication>(&msg.msg);
    EXPECT_NE(ind, nullptr);
    core::ReadCursor cur{ind ? ind->user_data : core::Bytes{}};
    auto h = rdp::ShareControlHeader::decode(cur);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
    return std::move(*h);
}

// The user data of a client frame, as the server sees it.
std::vector<std::uint8_t> server_reads_send_data(const core::WriteBuf& buf) {
    auto sdr = core::decode<x224::X224<mcs::SendDataRequest>>(buf.filled());
    EXPECT_TRUE(sdr.has_value());
    return {sdr->pdu.user_data.begin(), sdr->pdu.user_data.end()};
}

TEST(ConnectionWalkthrough, FromConnectionRequestToFontMap) {
    // Connection initiation.
    const auto cr = frame(nego::ConnectionRequest{
        nego::Cookie{"alice"},
        {},
        {SecurityProtocol::SSL | SecurityProtocol::HYBRID | SecurityProtocol::HYBRID_EX}});
    EXPECT_EQ(std::get<nego::Cookie>(*read<nego::ConnectionRequest>(cr).nego_data).value, "alice");
    const auto cc = read<nego::ConnectionConfirm>(
        frame(nego::ConnectionConfirm{nego::NegResponse{{0x1F}, {SecurityProtocol::HYBRID_EX}}}));
    const auto& rsp = std::get<nego::NegResponse>(cc.result);
    EXPECT_EQ(rsp.protocol.to_string(), "HYBRID_EX");
    EXPECT_EQ(
        rsp.flags.to_string(),
        "EXTENDED_CLIENT_DATA_SUPPORTED | DYNVC_GFX_PROTOCOL_SUPPORTED | RDP_NEG_RSP_RESERVED | "
        "RESTRICTED_ADMIN_MODE_SUPPORTED | REDIRECTED_AUTHENTICATION_MODE_SUPPORTED");

    // Basic settings exchange, with every optional core field present.
    gcc::ClientGccBlocks blocks;
    blocks.core.desktop_width = 1024;
    blocks.core.desktop_height = 768;
    blocks.core.client_name = "tolvarin";
    auto& o = blocks.core.optional_data;
    o = {gcc::COLOR_DEPTH_8BPP,       1, 0, 24, 0x000A, 0x096B, "", gcc::ConnectionType::LAN,
         SecurityProtocol::HYBRID_EX, 0, 0, 0,  100,    100};
    blocks.network = gcc::ClientNetworkData{
        {{gcc::channel_name("cliprdr"), 0}, {gcc::channel_name("rdpsnd"), 0}}};
    auto ci = mcs::ConnectInitial::with_gcc_blocks(blocks);
    ASSERT_TRUE(ci.has_value());
    const auto server_ci = read<mcs::ConnectInitial>(frame(std::move(*ci)));
    EXPECT_EQ(server_ci.conference_create_request.gcc_blocks().core, blocks.core);
    EXPECT_EQ(server_ci.conference_create_request.gcc_blocks().network, blocks.network);

    mcs::ConnectResponse response;
    response.conference_create_response.user_id = 1002;
    response.conference_create_response.gcc_blocks.core.early_capability_flags =
        gcc::ServerEarlyCapabilityFlags::SKIP_CHANNELJOIN_SUPPORTED;
    response.conference_create_response.gcc_blocks.network = {1003, {1004, 1005}};
    const auto server_blocks =
        read<mcs::ConnectResponse>(frame(response)).conference_create_response.gcc_blocks;
    EXPECT_TRUE(server_blocks.security.is_no_security());
    EXPECT_EQ(server_blocks.network.channel_ids.size(), blocks.network->channels.size());

    // Channel connection.
    EXPECT_EQ(frame(mcs::ErectDomainPdu{}).size(), 12u);
    EXPECT_EQ(frame(mcs::AttachUserRequest{}).size(), 8u);
    const auto auc =
        read<mcs::AttachUserConfirm>(frame(mcs::AttachUserConfirm{mcs::RESULT_SUCCESSFUL, 1007}));
    EXPECT_EQ(auc.result, mcs::RESULT_SUCCESSFUL);
    for (std::uint16_t id :
         {std::uint16_t{1003}, std::uint16_t{1004}, std::uint16_t{1005}, auc.initiator_id}) {
        const auto req =
            read<mcs::ChannelJoinRequest>(frame(mcs::ChannelJoinRequest{auc.initiator_id, id}));
        const auto cjc = read<mcs::ChannelJoinConfirm>(frame(mcs::ChannelJoinConfirm{
            mcs::RESULT_SUCCESSFUL, req.initiator_id, req.channel_id, req.channel_id}));
        EXPECT_EQ(cjc.channel_id, id);
    }

    // Secure settings exchange.
    core::WriteBuf out;
    rdp::ClientInfoPdu info;
    info.client_info.flags = 0x00430173;
    info.client_info.credentials = {"alice", core::SecretString{"pw"}, std::nullopt};
    info.client_info.extra_info = {rdp::AddressFamily::INet6,
                                   "::1",
                                   "",
                                   {rdp::TimezoneInfo{}, 0, rdp::PerformanceFlags{}, std::nullopt}};
    ASSERT_TRUE(rdp::encode_client_info(auc.initiator_id, 1003, info, out).has_value());
    {
        const auto user = server_reads_send_data(out);
        auto seen = core::decode<rdp::ClientInfoPdu>(user);
        ASSERT_TRUE(seen.has_value()) << seen.error();
        EXPECT_EQ(seen->client_info.credentials.username, "alice");
        EXPECT_EQ(seen->client_info.extra_info.address, "::1");
    }
    out.wipe();

    // Capabilities exchange.
    const auto demand = client_reads_share_control(server_share_control(
        rdp::ServerDemandActive{{'R', 'D', 'P', 0},
                                {{rdp::GeneralCapability{}},
                                 {rdp::BitmapCapability{24, 1280, 1024, true, 0}},
                                 {rdp::MultifragmentUpdateCapability{65535}}},
                                0}));
    const auto& da = std::get<rdp::ServerDemandActive>(demand.pdu);
    const auto* bitmap = da.capability_sets[1].get_if<rdp::BitmapCapability>();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->desktop_width, 1280);

    auto codecs = rdp::client_bitmap_codecs_from_names({});
    ASSERT_TRUE(codecs.has_value());
    rdp::ClientConfirmActive confirm{
        0x03EA,
        {'T', 'E', 'S', 'S', 'E', 'L'},
        {da.capability_sets[2],
         {rdp::GeneralCapability{rdp::MajorPlatformType::UNIX, 0, 0x0200, 0x0401, false, false}},
         {rdp::BitmapCapability{32, bitmap->desktop_width, bitmap->desktop_height, true, 0x08}},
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
         {*codecs},
         {rdp::FrameAcknowledgeCapability{20}}}};
    ASSERT_TRUE(rdp::encode_share_control(auc.initiator_id, 1003, demand.share_id, confirm, out)
                    .has_value());
    {
        const auto user = server_reads_send_data(out);
        auto seen = core::decode<rdp::ShareControlHeader>(user);
        ASSERT_TRUE(seen.has_value()) << seen.error();
        EXPECT_EQ(std::get<rdp::ClientConfirmActive>(seen->pdu), confirm);
        EXPECT_EQ(seen->pdu_source, auc.initiator_id);
    }
    out.clear();

    // Finalization: four client PDUs back to back in one buffer, then the server's Font Map.
    const rdp::ShareDataPdu finals[] = {
        rdp::ShareDataPdu{rdp::SynchronizePdu{auc.initiator_id}},
        rdp::ShareDataPdu{rdp::ControlPdu{rdp::ControlAction::Cooperate, 0, 0}},
        rdp::ShareDataPdu{rdp::ControlPdu{rdp::ControlAction::RequestControl, 0, 0}},
        rdp::ShareDataPdu::font_list(rdp::FontPdu{0, 0, 3, 4})};
    std::size_t total = 0;
    for (const auto& f : finals) {
        auto n = rdp::encode_share_control(
            auc.initiator_id, 1003, demand.share_id,
            rdp::ShareDataHeader{f, rdp::StreamPriority::Medium, {}, rdp::CompressionType::K8},
            out);
        ASSERT_TRUE(n.has_value());
        total += *n;
    }
    EXPECT_EQ(out.filled_len(), total);
    const auto font_map = client_reads_share_control(server_share_control(
        rdp::ShareDataHeader{rdp::ShareDataPdu::font_map(rdp::FontPdu{0, 0, 3, 4}),
                             rdp::StreamPriority::Medium,
                             {},
                             rdp::CompressionType::K8}));
    EXPECT_TRUE(std::get<rdp::ShareDataHeader>(font_map.pdu).pdu.is_font_map());

    // And the server's way out.
    const auto bye = read<mcs::McsMessage>(
        frame(mcs::DisconnectProviderUltimatum{mcs::DisconnectReason::UserRequested}));
    EXPECT_EQ(mcs::to_string(std::get<mcs::DisconnectProviderUltimatum>(bye.msg).reason),
              "UserRequested");
}

}  // namespace
}  // namespace tessel::pdu
