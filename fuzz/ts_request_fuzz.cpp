// Fuzz entry point: the bytes are one TSRequest frame from a server.
#include <cstddef>
#include <cstdint>

#include "platform/sspi/ts_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tolvarin::platform::sspi::decode_ts_request({data, size});
    if (r) (void)tolvarin::platform::sspi::encode_ts_request(*r);
    return 0;
}
