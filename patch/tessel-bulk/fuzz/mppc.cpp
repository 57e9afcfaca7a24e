// Fuzz entry point: a run of MPPC packets through one context. Input: repeated
// [flags][length][bytes]; the low bit of flags picks the level.
#include <cstddef>
#include <cstdint>

#include "tessel/bulk/mppc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::bulk::MppcContext ctx{1};
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::uint8_t flags = data[pos];
        std::size_t n = data[pos + 1];
        pos += 2;
        if (n > size - pos) n = size - pos;
        ctx.set_level(flags & 1);
        auto out = ctx.decompress({data + pos, n}, flags);
        if (out && ctx.history_offset() > ctx.history_size()) __builtin_trap();
        pos += n;
    }
    return 0;
}
