// Full-range BT.601 4:2:0 to RGBA: one pixel at a time for rows that touch a plane's end, eight
// pixels a step (AVX2) for rows that lie wholly inside their planes.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tessel/egfx/decode.hpp"

namespace tessel::egfx::decode {

namespace {

// BT.601 full-range factors (1.402, 0.344, 0.714, 1.772) in units of 1/4096.
constexpr int kVToR = 5'743;
constexpr int kUToG = 1'410;
constexpr int kVToG = 2'925;
constexpr int kUToB = 7'258;

inline std::uint8_t clamp8(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

inline void pixel(int y, int u, int v, std::uint8_t* out) {
    const int d = u - 128;
    const int e = v - 128;
    const int l = y * 4096;
    out[0] = clamp8((l + kVToR * e) >> 12);
    out[1] = clamp8((l - kUToG * d - kVToG * e) >> 12);
    out[2] = clamp8((l + kUToB * d) >> 12);
    out[3] = 255;
}

// Pixels [x0, x1) of one row, each sample checked against its plane.
void row_checked(const Yuv420Picture& p, std::size_t row, std::uint32_t x0, std::uint32_t x1,
                 std::uint8_t* out) {
    const std::size_t luma_row = row * p.luma_stride;
    const std::size_t chroma_row = (row / 2) * p.chroma_stride;
    for (std::uint32_t x = x0; x < x1; ++x) {
        const std::size_t li = luma_row + x;
        const std::size_t ci = chroma_row + x / 2;
        if (li >= p.luma.size() || ci >= p.cb.size() || ci >= p.cr.size()) continue;
        pixel(p.luma[li], p.cb[ci], p.cr[ci], out + std::size_t{x} * 4);
    }
}

__attribute__((target("avx2"))) std::uint32_t row_avx2(const std::uint8_t* y, const std::uint8_t* u,
                                                       const std::uint8_t* v, std::uint32_t width,
                                                       std::uint8_t* out) {
    const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i bias = _mm256_set1_epi32(128);
    const __m256i v_r = _mm256_set1_epi32(kVToR);
    const __m256i u_g = _mm256_set1_epi32(kUToG);
    const __m256i v_g = _mm256_set1_epi32(kVToG);
    const __m256i u_b = _mm256_set1_epi32(kUToB);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(255);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000U));
    std::uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        std::int64_t y8;
        std::int32_t u4;
        std::int32_t v4;
        std::memcpy(&y8, y + x, 8);
        std::memcpy(&u4, u + x / 2, 4);
        std::memcpy(&v4, v + x / 2, 4);
        const __m256i yl = _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(y8)), 12);
        const __m256i d = _mm256_sub_epi32(
            _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(u4)), dup), bias);
        const __m256i e = _mm256_sub_epi32(
            _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(v4)), dup), bias);
        __m256i r = _mm256_srai_epi32(_mm256_add_epi32(yl, _mm256_mullo_epi32(e, v_r)), 12);
        __m256i g =
            _mm256_srai_epi32(_mm256_sub_epi32(_mm256_sub_epi32(yl, _mm256_mullo_epi32(d, u_g)),
                                               _mm256_mullo_epi32(e, v_g)),
                              12);
        __m256i b = _mm256_srai_epi32(_mm256_add_epi32(yl, _mm256_mullo_epi32(d, u_b)), 12);
        r = _mm256_min_epi32(_mm256_max_epi32(r, zero), top);
        g = _mm256_min_epi32(_mm256_max_epi32(g, zero), top);
        b = _mm256_min_epi32(_mm256_max_epi32(b, zero), top);
        const __m256i px = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(b, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4), px);
    }
    return x;
}

}  // namespace

void yuv420_to_rgba_with(SimdLevel level, const Yuv420Picture& p, std::span<std::uint8_t> rgba) {
    const std::size_t row_bytes = std::size_t{p.width} * 4;
    const std::size_t rows =
        std::min<std::size_t>(p.height, row_bytes ? rgba.size() / row_bytes : 0);
    // The vector step reads 8 luma and 4 chroma bytes from x; a row qualifies when the samples
    // of its last step lie inside the planes.
    const std::size_t chroma_reach = (std::size_t{p.width} + 1) / 2;
    for (std::size_t row = 0; row < rows; ++row) {
        std::uint8_t* out = rgba.data() + row * row_bytes;
        std::uint32_t done = 0;
        if (level == SimdLevel::Avx2) {
            const std::size_t luma_row = row * p.luma_stride;
            const std::size_t chroma_row = (row / 2) * p.chroma_stride;
            const bool inside = luma_row + p.width <= p.luma.size() &&
                                chroma_row + chroma_reach <= p.cb.size() &&
                                chroma_row + chroma_reach <= p.cr.size();
            if (inside) {
                done = row_avx2(p.luma.data() + luma_row, p.cb.data() + chroma_row,
                                p.cr.data() + chroma_row, p.width, out);
            }
        }
        row_checked(p, row, done, p.width, out);
    }
}

void yuv420_to_rgba(const Yuv420Picture& picture, std::span<std::uint8_t> rgba) {
    yuv420_to_rgba_with(active_simd_level(), picture, rgba);
}

}  // namespace tessel::egfx::decode
