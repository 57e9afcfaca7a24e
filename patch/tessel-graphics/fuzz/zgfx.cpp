// Fuzz entry point: the input as one graphics pipeline channel message, decompressed against a
// history that persists across inputs (as it does across a channel's messages).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/graphics/zgfx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessel::graphics::zgfx::Decompressor decompressor;
    static std::vector<std::uint8_t> out;
    out.clear();
    auto n = decompressor.decompress({data, size}, out);
    if (n && *n != out.size()) std::abort();
    if (out.size() > tessel::graphics::zgfx::MAX_MESSAGE_OUTPUT) std::abort();
    return 0;
}
