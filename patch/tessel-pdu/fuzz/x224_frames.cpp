// Fuzz entry point: any bytes as each kind of X.224 frame the client receives or sends during
// connection; what decodes must re-encode to exactly size() bytes.
#include <cstddef>
#include <cstdint>

#include "round_trip.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/nego.hpp"
#include "tessel/pdu/x224.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::pdu;
    tessel::pdu::fuzz::round_trip<x224::X224<nego::ConnectionConfirm>>(data, size);
    tessel::pdu::fuzz::round_trip<x224::X224<nego::ConnectionRequest>>(data, size);
    tessel::pdu::fuzz::round_trip<x224::X224<mcs::McsMessage>>(data, size);
    tessel::pdu::fuzz::round_trip<x224::X224<mcs::ConnectResponse>>(data, size);
    tessel::pdu::fuzz::round_trip<x224::X224<mcs::ConnectInitial>>(data, size);
    return 0;
}
