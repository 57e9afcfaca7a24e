// The two PDUs whose content comes from the configuration rather than from the server: the
// MCS Connect-Initial with the client GCC blocks, and the Client Info PDU.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tessel/connector/config.hpp"
#include "tessel/connector/error.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/svc/static_channel_set.hpp"

namespace tessel::connector {

// Colour depth 15, 16, 24 or 32 (32 without a bitmap configuration); another depth is
// Reason "unsupported color depth: N" (context "create gcc blocks"). One channel definition
// per channel of the set, in the set's order; no network block for an empty set.
[[nodiscard]] std::expected<pdu::gcc::ClientGccBlocks, ConnectionError> build_client_gcc_blocks(
    const Config& config, std::uint32_t selected_protocol, const svc::StaticChannelSet& channels);

// Blocks over 65,523 bytes: Decode ("decode error") naming "gcc_blocks".
[[nodiscard]] std::expected<pdu::mcs::ConnectInitial, ConnectionError> build_connect_initial(
    pdu::gcc::ClientGccBlocks blocks);

// `client_address` is the local IP address as text (IPv4 or IPv6, no port, no brackets).
// The returned PDU holds a copy of the password (wiped when the PDU is destroyed).
[[nodiscard]] pdu::rdp::ClientInfoPdu build_client_info(const Config& config,
                                                        std::string_view client_address);

}  // namespace tessel::connector
