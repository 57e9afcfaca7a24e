// Fuzz entry point: a clipboard bitmap (formats 8 and 17) read into RGBA and written back.
#include <cstddef>
#include <cstdint>

#include "rdp/clipboard/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin::rdp::clipboard::format;
    auto image = dib_to_rgba({data, size});
    if (!image) return 0;
    if (image->bytes.size() != image->width * image->height * 4) __builtin_trap();
    (void)rgba_to_dib(*image);
    return 0;
}
