// Fuzz entry point: the AVCC to Annex-B framing, then the picture conversion over planes whose
// shape the input chooses (strides, sizes and plane lengths that need not agree).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/egfx/decode.hpp"

using namespace tessel::egfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> scratch;
    (void)decode::avcc_to_annex_b({data, size}, scratch);
    if (size < 4) return 0;
    const std::uint32_t width = data[0] % 70;
    const std::uint32_t height = data[1] % 40;
    const std::size_t luma_stride = data[2] % 80;
    const std::size_t chroma_stride = data[3] % 40;
    const std::span<const std::uint8_t> rest{data + 4, size - 4};
    const std::size_t third = rest.size() / 3;
    const decode::Yuv420Picture picture{rest.first(third),
                                        rest.subspan(third, third),
                                        rest.subspan(2 * third),
                                        luma_stride,
                                        chroma_stride,
                                        width,
                                        height};
    std::vector<std::uint8_t> scalar(std::size_t{width} * height * 4, 0);
    std::vector<std::uint8_t> vector(scalar.size(), 0);
    decode::yuv420_to_rgba_with(SimdLevel::Scalar, picture, scalar);
    if (detected_simd_level() == SimdLevel::Avx2) {
        decode::yuv420_to_rgba_with(SimdLevel::Avx2, picture, vector);
        if (scalar != vector) __builtin_trap();
    }
    return 0;
}
