// Unwraps one slow-path server frame (TPKT, X.224 Data, MCS domain PDU) into the Send Data
// Indication's initiator, channel and user data. A Disconnect Provider Ultimatum, by which a
// server ends the connection, becomes a readable error. Keeps no state.
#pragma once

#include <cstdint>
#include <expected>

#include "tessel/connector/error.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::connector {

struct IndicationData {
    std::uint16_t initiator_id = 0;
    std::uint16_t channel_id = 0;
    core::Bytes user_data;  // a view into the frame: valid while the frame is
};

// Errors: a malformed frame is Decode ("decode error") with the wire layer's error; an
// ultimatum is Reason "received disconnect provider ultimatum: <reason>"; any other MCS PDU
// is Reason "unexpected MCS message: McsMessage" (both with context
// "decode_send_data_indication"). The channel ID is returned as found: checking it is the
// caller's business.
[[nodiscard]] std::expected<IndicationData, ConnectionError> decode_send_data_indication(
    core::Bytes frame);

}  // namespace tessel::connector
