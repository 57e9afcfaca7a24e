// Fuzz entry point: the bytes are one TSRequest frame from a server.
#include <cstddef>
#include <cstdint>

#include "tessel/sspi/ts_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tessel::sspi::decode_ts_request({data, size});
    if (r) (void)tessel::sspi::encode_ts_request(*r);
    return 0;
}
