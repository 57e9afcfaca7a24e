// Fuzz entry point: a display control PDU, and capabilities into the channel processor.
#include <cstddef>
#include <cstdint>

#include "tessel/core/codec.hpp"
#include "tessel/displaycontrol/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::displaycontrol::DisplayControlClient client{nullptr};
    (void)client.process(1, {data, size});
    tessel::core::ReadCursor src{{data, size}};
    if (auto pdu = tessel::displaycontrol::DisplayControlPdu::decode(src)) {
        auto again = tessel::core::encode_vec(*pdu);
        if (!again) __builtin_trap();
    }
    return 0;
}
