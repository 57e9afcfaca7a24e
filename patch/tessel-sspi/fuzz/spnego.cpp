// Fuzz entry point: the bytes are a server's SPNEGO NegTokenResp.
#include <cstddef>
#include <cstdint>

#include "tessel/sspi/spnego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tessel::sspi::spnego::read_neg_token_resp({data, size});
    return 0;
}
