// In-memory server frames (see the header).
#include "support/server_frames.hpp"

#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::connector::testing {

namespace mcs = pdu::mcs;
namespace rdp = pdu::rdp;

template <class T>
Bytes frame(T pdu) {
    return encode_all(pdu::x224::X224<T>{std::move(pdu)});
}

Bytes connection_confirm(std::uint32_t selected, std::uint8_t flags) {
    return frame(pdu::nego::ConnectionConfirm{pdu::nego::NegResponse{
        pdu::nego::ResponseFlags{flags}, pdu::nego::SecurityProtocol{selected}}});
}

Bytes connection_confirm_without_negotiation() {
    return {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00};
}

Bytes negotiation_failure(std::uint32_t code) {
    return frame(pdu::nego::ConnectionConfirm{pdu::nego::NegFailure{code}});
}

pdu::gcc::ServerGccBlocks server_blocks(std::vector<std::uint16_t> ids,
                                        std::optional<std::uint32_t> early) {
    pdu::gcc::ServerGccBlocks b;
    b.core.version = pdu::gcc::RDP_VERSION_5_PLUS;
    b.core.client_requested_protocols = 1;
    b.core.early_capability_flags = early;
    b.network.io_channel = IO_CHANNEL;
    b.network.channel_ids = std::move(ids);
    return b;
}

Bytes connect_response(const pdu::gcc::ServerGccBlocks& blocks) {
    mcs::ConnectResponse r;
    r.conference_create_response.user_id = 1002;
    r.conference_create_response.gcc_blocks = blocks;
    return frame(std::move(r));
}

Bytes attach_user_confirm(std::uint16_t user, std::uint8_t result) {
    return frame(mcs::AttachUserConfirm{result, user});
}

Bytes channel_join_confirm(std::uint16_t requested, std::uint16_t channel, std::uint8_t result,
                           std::uint16_t initiator) {
    return frame(mcs::ChannelJoinConfirm{result, initiator, requested, channel});
}

Bytes indication(core::Bytes user_data, std::uint16_t initiator, std::uint16_t channel) {
    return frame(mcs::SendDataIndication{initiator, channel, user_data});
}

Bytes share_control(rdp::ShareControlPdu pdu, std::uint32_t share_id, std::uint16_t channel) {
    const Bytes body =
        encode_all(rdp::ShareControlHeader{std::move(pdu), mcs::SERVER_CHANNEL_ID, share_id});
    return indication(body, USER_CHANNEL, channel);
}

Bytes share_data(rdp::ShareDataPdu pdu) {
    return share_control(rdp::ShareDataHeader{
        std::move(pdu), rdp::StreamPriority::Medium, {}, rdp::CompressionType::K8});
}

Bytes demand_active(std::vector<rdp::CapabilitySet> sets) {
    rdp::ServerDemandActive da;
    da.source_descriptor = {'R', 'D', 'P', 0};
    da.capability_sets = std::move(sets);
    return share_control(std::move(da));
}

Bytes license(const pdu::license::LicensePdu& pdu, std::uint16_t initiator) {
    return indication(encode_all(pdu), initiator);
}

Bytes valid_client() {
    return license(pdu::license::LicensePdu{pdu::license::LicensingErrorMessage::valid_client()});
}

Bytes font_map() {
    return share_data(rdp::ShareDataPdu::font_map(rdp::FontPdu{0, 0, 3, 4}));
}

std::vector<mcs::McsMessage> sent_mcs(core::Bytes bytes) {
    std::vector<mcs::McsMessage> out;
    core::ReadCursor cur{bytes};
    while (!cur.is_empty()) {
        auto m = pdu::x224::X224<mcs::McsMessage>::decode(cur);
        if (!m) break;
        out.push_back(std::move(m->pdu));
    }
    return out;
}

std::vector<SentData> sent_data(core::Bytes bytes) {
    std::vector<SentData> out;
    for (const auto& m : sent_mcs(bytes)) {
        if (const auto* r = std::get_if<mcs::SendDataRequest>(&m.msg)) {
            out.push_back(
                {r->initiator_id, r->channel_id, Bytes(r->user_data.begin(), r->user_data.end())});
        }
    }
    return out;
}

std::vector<rdp::ShareControlHeader> sent_share_control(core::Bytes bytes) {
    std::vector<rdp::ShareControlHeader> out;
    for (const auto& d : sent_data(bytes)) {
        core::ReadCursor cur{d.user_data};
        auto h = rdp::ShareControlHeader::decode(cur);
        if (h) out.push_back(std::move(*h));
    }
    return out;
}

}  // namespace tessel::connector::testing
