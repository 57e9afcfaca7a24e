// Fuzz entry point with OpenH264 inside: the input is a sequence of access units, each behind a
// 2-byte big-endian length, decoded in order by one decoder (as one surface's stream). A crash
// found here inside OpenH264 is the library's, not ours; long runs stay outside CI.
#include <cstddef>
#include <cstdint>

#include "tessel/egfx/decode.hpp"

using namespace tessel::egfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoder = decode::new_decoder();
    if (!decoder) return 0;
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::size_t n =
            std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        at += 2;
        auto frame = (*decoder)->decode({data + at, n});
        if (frame && frame->data.size() != std::size_t{frame->width} * frame->height * 4) {
            __builtin_trap();
        }
        at += n;
    }
    return 0;
}
