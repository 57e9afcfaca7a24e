// Send Data Indication unwrapping.
#include "tessel/connector/send_data_indication.hpp"

#include <string>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::connector {

std::expected<IndicationData, ConnectionError> decode_send_data_indication(core::Bytes frame) {
    auto decoded = core::decode<pdu::x224::X224<pdu::mcs::McsMessage>>(frame);
    if (!decoded) return std::unexpected(ConnectionError::from(std::move(decoded).error()));
    const auto& msg = decoded->pdu.msg;
    if (const auto* sdi = std::get_if<pdu::mcs::SendDataIndication>(&msg)) {
        return IndicationData{sdi->initiator_id, sdi->channel_id, sdi->user_data};
    }
    if (const auto* dpu = std::get_if<pdu::mcs::DisconnectProviderUltimatum>(&msg)) {
        return std::unexpected(ConnectionError::reason(
            "decode_send_data_indication", "received disconnect provider ultimatum: " +
                                               std::string(pdu::mcs::to_string(dpu->reason))));
    }
    return std::unexpected(ConnectionError::reason(
        "decode_send_data_indication",
        "unexpected MCS message: " + std::string(pdu::mcs::McsMessage::NAME)));
}

}  // namespace tessel::connector
