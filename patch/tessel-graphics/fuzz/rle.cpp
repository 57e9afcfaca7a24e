// Fuzz entry point: interleaved RLE. Input: [width][height][bpp selector] then the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/graphics/rle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static constexpr std::size_t depths[] = {8, 15, 16, 24, 32};
    const std::size_t w = data[0], h = data[1], bpp = depths[data[2] % 5];
    std::vector<std::uint8_t> out;
    auto r = tessel::graphics::rle::decompress({data + 3, size - 3}, out, w, h, bpp);
    if (r && out.size() != w * h * ((bpp + 7) / 8)) __builtin_trap();
    return 0;
}
