// Fuzz entry point: any bytes as a Share Control PDU (activation and finalization), a
// capability set, and the Client Info PDU; what decodes must re-encode to exactly size().
#include <cstddef>
#include <cstdint>

#include "round_trip.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::pdu::rdp;
    tessel::pdu::fuzz::round_trip<ShareControlHeader>(data, size);
    tessel::pdu::fuzz::round_trip<CapabilitySet>(data, size);
    tessel::pdu::fuzz::round_trip<ClientInfoPdu>(data, size);
    return 0;
}
