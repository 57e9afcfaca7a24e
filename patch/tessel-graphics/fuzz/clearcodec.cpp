// Fuzz entry point: width (1 byte) and height (1 byte), then one ClearCodec bitmap, decoded by
// a decoder whose caches persist across inputs as they do across a channel's messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessel/graphics/clearcodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::graphics::clearcodec::ClearCodecDecoder decoder;
    if (size < 2) return 0;
    const std::uint16_t width = data[0];
    const std::uint16_t height = data[1];
    auto bitmap = decoder.decode({data + 2, size - 2}, width, height);
    if (bitmap && bitmap->size() != std::size_t{width} * height * 4) std::abort();
    return 0;
}
