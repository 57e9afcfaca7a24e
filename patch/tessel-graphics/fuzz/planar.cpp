// Fuzz entry point: RDP 6.0 planar. Input: [width][height] then the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/graphics/planar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t w = data[0], h = data[1];
    tessel::graphics::BitmapStreamDecoder d;
    std::vector<std::uint8_t> out;
    auto r = d.decode({data + 2, size - 2}, out, w, h);
    if (r && out.size() != w * h * 3) __builtin_trap();
    return 0;
}
