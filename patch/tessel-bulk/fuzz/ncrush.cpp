// Fuzz entry point: a run of NCRUSH packets through one context. Input: repeated
// [flags][length][bytes].
#include <cstddef>
#include <cstdint>

#include "tessel/bulk/ncrush.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto ctx = tessel::bulk::NcrushContext::create();
    if (!ctx) __builtin_trap();
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t flags = data[pos];
        std::size_t n = data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        auto out = (*ctx)->decompress({data + pos, n}, flags);
        if ((*ctx)->history_offset() >= tessel::bulk::NcrushContext::HISTORY_SIZE) __builtin_trap();
        (void)out;
        pos += n;
    }
    return 0;
}
