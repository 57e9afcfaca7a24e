// Fuzz entry point: a drive request's record decoded after a header taken from the input,
// and the not-supported answer for that header encoded to its exact size.
#include <cstddef>
#include <cstdint>

#include "tessel/core/codec.hpp"
#include "tessel/rdpdr/pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel::rdpdr;
    tessel::core::ReadCursor src{{data, size}};
    auto header = DeviceIoRequest::decode(src);
    if (!header) return 0;
    (void)ServerDriveIoRequest::decode(*header, src);
    const RdpdrPdu answer = not_supported_response(*header);
    auto bytes = tessel::core::encode_vec(answer);
    if (!bytes || bytes->size() != answer.size()) __builtin_trap();
    return 0;
}
