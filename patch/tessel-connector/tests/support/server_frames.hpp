// The server side of the connection sequence, played in memory: whole frames as a server
// would send them, built with the wire layer's encoders, and a reader of the client's frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/pdu/gcc/server_blocks.hpp"
#include "tessel/pdu/license/license_pdu.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tessel::connector::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t IO_CHANNEL = 1003;
inline constexpr std::uint16_t USER_CHANNEL = 1007;
inline constexpr std::uint32_t SHARE_ID = 0x000103EA;

[[nodiscard]] Bytes connection_confirm(std::uint32_t selected_protocol, std::uint8_t flags = 0);
[[nodiscard]] Bytes connection_confirm_without_negotiation();
[[nodiscard]] Bytes negotiation_failure(std::uint32_t code);
// Core (with early capability flags when given), network (I/O channel and `channel_ids`),
// security as given (no security by default).
[[nodiscard]] pdu::gcc::ServerGccBlocks server_blocks(
    std::vector<std::uint16_t> channel_ids, std::optional<std::uint32_t> early_flags = {});
[[nodiscard]] Bytes connect_response(const pdu::gcc::ServerGccBlocks& blocks);
[[nodiscard]] Bytes attach_user_confirm(std::uint16_t user = USER_CHANNEL, std::uint8_t result = 0);
[[nodiscard]] Bytes channel_join_confirm(std::uint16_t requested, std::uint16_t channel,
                                         std::uint8_t result = 0,
                                         std::uint16_t initiator = USER_CHANNEL);
[[nodiscard]] Bytes indication(core::Bytes user_data, std::uint16_t initiator = USER_CHANNEL,
                               std::uint16_t channel = IO_CHANNEL);
[[nodiscard]] Bytes share_control(pdu::rdp::ShareControlPdu pdu, std::uint32_t share_id = SHARE_ID,
                                  std::uint16_t channel = IO_CHANNEL);
[[nodiscard]] Bytes share_data(pdu::rdp::ShareDataPdu pdu);
[[nodiscard]] Bytes demand_active(std::vector<pdu::rdp::CapabilitySet> sets);
[[nodiscard]] Bytes license(const pdu::license::LicensePdu& pdu,
                            std::uint16_t initiator = USER_CHANNEL);
[[nodiscard]] Bytes valid_client();
[[nodiscard]] Bytes font_map();

// The Send Data Request frames in `bytes` (back to back), decoded: initiator, channel and a
// copy of the user data of each.
struct SentData {
    std::uint16_t initiator;
    std::uint16_t channel;
    Bytes user_data;
};
[[nodiscard]] std::vector<SentData> sent_data(core::Bytes bytes);
// The Share Control PDUs of those frames.
[[nodiscard]] std::vector<pdu::rdp::ShareControlHeader> sent_share_control(core::Bytes bytes);
// Every MCS domain PDU of the frames in `bytes`.
[[nodiscard]] std::vector<pdu::mcs::McsMessage> sent_mcs(core::Bytes bytes);

template <class T>
[[nodiscard]] Bytes encode_all(const T& v) {
    auto out = core::encode_vec(v);
    return out ? *out : Bytes{};
}

}  // namespace tessel::connector::testing
