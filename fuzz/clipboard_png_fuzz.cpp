// Fuzz entry point: clipboard PNG data decoded into RGBA (dimensions refused on the header).
#include <cstddef>
#include <cstdint>

#include "rdp/clipboard/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin::rdp::clipboard::format;
    auto image = png_to_rgba({data, size});
    if (!image) return 0;
    if (image->width > MAX_IMAGE_DIMENSION || image->height > MAX_IMAGE_DIMENSION ||
        image->bytes.size() != image->width * image->height * 4) {
        __builtin_trap();
    }
    return 0;
}
