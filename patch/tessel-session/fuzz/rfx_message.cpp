// Fuzz entry point: RemoteFX messages into a 256 × 256 image, one context across the input.
#include <cstddef>
#include <cstdint>

#include "tessel/session/rfx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessel::session::rfx::DecodingContext ctx;
    tessel::session::DecodedImage image{tessel::session::ImagePixelFormat::Rgba, 256, 256};
    tessel::core::ReadCursor src{{data, size}};
    while (!src.is_empty()) {
        if (!ctx.decode(image, 0, 0, src)) break;
    }
    return 0;
}
