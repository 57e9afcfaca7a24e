// Fuzz entry point: bytes as a fast-path input PDU and as a slow-path input PDU body.
#include <cstddef>
#include <cstdint>

#include "tessel/pdu/fast_path/fast_path_input.hpp"
#include "tessel/pdu/input/input_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::core::ReadCursor fast{{data, size}};
    (void)tessel::pdu::fast_path::FastPathInput::decode(fast);
    tessel::core::ReadCursor slow{{data, size}};
    (void)tessel::pdu::input::InputEventPdu::decode(slow);
    return 0;
}
