// Fuzz entry point: bytes as an auto-detect request and as a response.
#include <cstddef>
#include <cstdint>

#include "tessel/pdu/autodetect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::core::ReadCursor req{{data, size}};
    (void)tessel::pdu::autodetect::AutoDetectRequest::decode(req);
    tessel::core::ReadCursor resp{{data, size}};
    (void)tessel::pdu::autodetect::AutoDetectResponse::decode(resp);
    return 0;
}
