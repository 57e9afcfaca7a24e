// Fuzz entry point: the bytes are a KDC's TCP reply; its length header is checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessel/stream/kdc_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    auto n = tessel::stream::kdc_tcp_reply_length(std::span<const std::uint8_t, 4>(data, 4));
    if (n && *n > tessel::stream::MAX_KDC_TCP_REPLY) std::abort();
    return 0;
}
