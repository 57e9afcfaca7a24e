// Fuzz entry point: pointer bitmaps. Input: [width][height][bpp selector][and length: 2 bytes]
// then the AND mask and the XOR mask.
#include <cstddef>
#include <cstdint>

#include "tessel/graphics/pointer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    static constexpr std::uint16_t depths[] = {1, 8, 16, 24, 32};
    tessel::graphics::pointer::PointerSource src;
    src.width = data[0];
    src.height = data[1];
    src.xor_bpp = depths[data[2] % 5];
    std::size_t and_len = data[3] | (data[4] << 8);
    const std::uint8_t* rest = data + 5;
    std::size_t left = size - 5;
    if (and_len > left) and_len = left;
    src.and_mask = {rest, and_len};
    src.xor_mask = {rest + and_len, left - and_len};
    for (bool web : {true, false}) {
        auto p = tessel::graphics::pointer::decode_pointer_bitmap(src, web);
        if (p && p->bitmap_data.size() != std::size_t{p->width} * p->height * 4) __builtin_trap();
    }
    return 0;
}
