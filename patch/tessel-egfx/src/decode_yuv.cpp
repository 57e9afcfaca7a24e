// Full-range BT.601 4:2:0 to RGBA: one pixel at a time for rows that touch a plane's end, sixteen
// and then eight pixels a step (AVX2) for rows that lie wholly inside their planes. Every path
// computes the same integer formula, so all give the same bytes.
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

// One channel of sixteen pixels from its 32-bit sums: unpacklo/hi took pixels 0-3, 8-11 and
// 4-7, 12-15, and the pack puts them back in order.
__attribute__((target("avx2"))) inline __m256i channel(__m256i lo, __m256i hi) {
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, 12), _mm256_srai_epi32(hi, 12));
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
    // Sixteen pixels a step in 16-bit lanes: each channel's sum is a pair of 16-bit products
    // added into 32 bits (madd), as exact as the 32-bit multiplies below and much cheaper.
    const __m256i c_r = _mm256_set1_epi32((kVToR << 16) | 4096);
    const __m256i c_b = _mm256_set1_epi32((kUToB << 16) | 4096);
    const __m256i c_gd =
        _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(-kUToG) << 16) | 4096U));
    const __m256i c_ge =
        _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(-kVToG) & 0xFFFFU));
    const __m256i bias16 = _mm256_set1_epi16(128);
    const __m256i alpha16 = _mm256_set1_epi16(255);
    // Within each 128-bit lane: the first eight bytes and the next eight interleaved.
    const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8,
                                         1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    for (; x + 16 <= width; x += 16) {
        std::int64_t u8;
        std::int64_t v8;
        std::memcpy(&u8, u + x / 2, 8);
        std::memcpy(&v8, v + x / 2, 8);
        const __m128i uu = _mm_cvtsi64_si128(u8);
        const __m128i vv = _mm_cvtsi64_si128(v8);
        const __m256i y16 =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
        const __m256i d16 =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(uu, uu)), bias16);
        const __m256i e16 =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(vv, vv)), bias16);
        const __m256i r16 = channel(_mm256_madd_epi16(_mm256_unpacklo_epi16(y16, e16), c_r),
                                    _mm256_madd_epi16(_mm256_unpackhi_epi16(y16, e16), c_r));
        const __m256i b16 = channel(_mm256_madd_epi16(_mm256_unpacklo_epi16(y16, d16), c_b),
                                    _mm256_madd_epi16(_mm256_unpackhi_epi16(y16, d16), c_b));
        const __m256i g16 =
            channel(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y16, d16), c_gd),
                                     _mm256_madd_epi16(_mm256_unpacklo_epi16(e16, zero), c_ge)),
                    _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y16, d16), c_gd),
                                     _mm256_madd_epi16(_mm256_unpackhi_epi16(e16, zero), c_ge)));
        // Saturating packs clamp to 0..255, as the scalar rule does.
        const __m256i rg = _mm256_shuffle_epi8(_mm256_packus_epi16(r16, g16), zip);
        const __m256i ba = _mm256_shuffle_epi8(_mm256_packus_epi16(b16, alpha16), zip);
        const __m256i first = _mm256_unpacklo_epi16(rg, ba);   // pixels 0-3 | 8-11
        const __m256i second = _mm256_unpackhi_epi16(rg, ba);  // pixels 4-7 | 12-15
        std::uint8_t* o = out + std::size_t{x} * 4;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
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
