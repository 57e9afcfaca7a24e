// Fuzz entry point: a run of XCRUSH packets through one context. Input: repeated
// [flags][length][bytes].
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/bulk/xcrush.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto keep = std::make_unique<tessel::bulk::XcrushContext>();
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t flags = data[pos];
        std::size_t n = data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        auto out = keep->decompress({data + pos, n}, flags);
        if (keep->history_offset() >= tessel::bulk::XcrushContext::HISTORY_SIZE) __builtin_trap();
        (void)out;
        pos += n;
    }
    return 0;
}
