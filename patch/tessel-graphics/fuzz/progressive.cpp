// Fuzz entry point: surface width and height (1 byte each, times 8 pixels), then one
// progressive RemoteFX stream, decoded by a decoder whose tile states persist across inputs as
// they do across a surface's messages (the first byte also picks one of three context ids).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessel/graphics/progressive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::graphics::progressive::ProgressiveDecoder decoder{
        tessel::graphics::progressive::DebugSwitches{}};
    if (size < 2) return 0;
    const auto width = static_cast<std::uint16_t>(data[0] * 8);
    const auto height = static_cast<std::uint16_t>(data[1] * 8);
    auto out = decoder.decode_bitmap(data[0] % 3, width, height, {data + 2, size - 2});
    if (!out) return 0;
    for (const auto& t : out->decoded_tiles) {
        if (t.pixels.size() != tessel::graphics::progressive::TILE_RGBA_BYTES) std::abort();
        if (std::size_t{t.x_idx} * 64 >= width || std::size_t{t.y_idx} * 64 >= height) std::abort();
    }
    return 0;
}
