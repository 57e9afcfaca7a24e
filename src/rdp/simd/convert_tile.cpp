// YCbCr tile to RGBA: the AVX2 (8 pixels a step), SSE4.1 and SSE2 (4 pixels a step) variants
// of one fixed-point rule. No variant rounds before the shift, so all give the same bytes.
#include <immintrin.h>

#include <fmt/format.h>

#include "core/panic.hpp"
#include "rdp/simd/convert.hpp"

namespace tolvarin::rdp::simd {

namespace {

// The MS-RDPRFX YCbCr-to-RGB matrix (1.402, 0.344, 0.714, 1.770) scaled by 2,048; y carries
// 5 fractional bits, so y << 11 and the products share 16 fractional bits.
constexpr int kCrToR = 2'872;
constexpr int kCbToG = 704;
constexpr int kCrToG = 1'463;
constexpr int kCbToB = 3'625;
constexpr int kYShift = 11;
constexpr int kHalf = 128 << 16;

// Red, green and blue clamped to 0..255 in the low byte of each 32-bit lane, alpha 255 on top.
__attribute__((target("sse2"))) inline __m128i pack_sse(__m128i r, __m128i g, __m128i b) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    return _mm_or_si128(_mm_or_si128(r, _mm_slli_epi32(g, 8)),
                        _mm_or_si128(_mm_slli_epi32(b, 16), alpha));
}

__attribute__((target("avx2"))) void tile_avx2(const std::int16_t* y, const std::int16_t* cb,
                                               const std::int16_t* cr, std::uint8_t* out) {
    const __m256i half = _mm256_set1_epi32(kHalf);
    const __m256i cr_r = _mm256_set1_epi32(kCrToR);
    const __m256i cb_g = _mm256_set1_epi32(kCbToG);
    const __m256i cr_g = _mm256_set1_epi32(kCrToG);
    const __m256i cb_b = _mm256_set1_epi32(kCbToB);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i top = _mm256_set1_epi32(255);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000U));
    for (std::size_t i = 0; i < kTileCoefficients; i += 8) {
        const __m256i yv =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
        const __m256i cbv =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i)));
        const __m256i crv =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i)));
        const __m256i base = _mm256_add_epi32(_mm256_slli_epi32(yv, kYShift), half);
        __m256i r = _mm256_srai_epi32(_mm256_add_epi32(base, _mm256_mullo_epi32(crv, cr_r)), 16);
        __m256i g = _mm256_srai_epi32(
            _mm256_sub_epi32(_mm256_sub_epi32(base, _mm256_mullo_epi32(cbv, cb_g)),
                             _mm256_mullo_epi32(crv, cr_g)),
            16);
        __m256i b = _mm256_srai_epi32(_mm256_add_epi32(base, _mm256_mullo_epi32(cbv, cb_b)), 16);
        r = _mm256_min_epi32(_mm256_max_epi32(r, zero), top);
        g = _mm256_min_epi32(_mm256_max_epi32(g, zero), top);
        b = _mm256_min_epi32(_mm256_max_epi32(b, zero), top);
        const __m256i px = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(b, 16), alpha));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), px);
    }
}

__attribute__((target("sse4.1"))) void tile_sse41(const std::int16_t* y, const std::int16_t* cb,
                                                  const std::int16_t* cr, std::uint8_t* out) {
    const __m128i half = _mm_set1_epi32(kHalf);
    const __m128i cr_r = _mm_set1_epi32(kCrToR);
    const __m128i cb_g = _mm_set1_epi32(kCbToG);
    const __m128i cr_g = _mm_set1_epi32(kCrToG);
    const __m128i cb_b = _mm_set1_epi32(kCbToB);
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi32(255);
    for (std::size_t i = 0; i < kTileCoefficients; i += 4) {
        const __m128i yv =
            _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + i)));
        const __m128i cbv =
            _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + i)));
        const __m128i crv =
            _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + i)));
        const __m128i base = _mm_add_epi32(_mm_slli_epi32(yv, kYShift), half);
        __m128i r = _mm_srai_epi32(_mm_add_epi32(base, _mm_mullo_epi32(crv, cr_r)), 16);
        __m128i g = _mm_srai_epi32(_mm_sub_epi32(_mm_sub_epi32(base, _mm_mullo_epi32(cbv, cb_g)),
                                                 _mm_mullo_epi32(crv, cr_g)),
                                   16);
        __m128i b = _mm_srai_epi32(_mm_add_epi32(base, _mm_mullo_epi32(cbv, cb_b)), 16);
        r = _mm_min_epi32(_mm_max_epi32(r, zero), top);
        g = _mm_min_epi32(_mm_max_epi32(g, zero), top);
        b = _mm_min_epi32(_mm_max_epi32(b, zero), top);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), pack_sse(r, g, b));
    }
}

// 16-bit × 16-bit products widened to 32 bits (SSE2 has no 32-bit multiply): the low four
// lanes of `v` times the constant.
__attribute__((target("sse2"))) inline __m128i mul_lo4(__m128i v, __m128i k) {
    return _mm_unpacklo_epi16(_mm_mullo_epi16(v, k), _mm_mulhi_epi16(v, k));
}

__attribute__((target("sse2"))) void tile_sse2(const std::int16_t* y, const std::int16_t* cb,
                                               const std::int16_t* cr, std::uint8_t* out) {
    const __m128i half = _mm_set1_epi32(kHalf);
    const __m128i cr_r = _mm_set1_epi16(kCrToR);
    const __m128i cb_g = _mm_set1_epi16(kCbToG);
    const __m128i cr_g = _mm_set1_epi16(kCrToG);
    const __m128i cb_b = _mm_set1_epi16(kCbToB);
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16(255);
    for (std::size_t i = 0; i < kTileCoefficients; i += 4) {
        const __m128i y16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + i));
        const __m128i cb16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + i));
        const __m128i cr16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + i));
        // Sign extension: each value beside its own sign mask.
        const __m128i yv = _mm_unpacklo_epi16(y16, _mm_srai_epi16(y16, 15));
        const __m128i base = _mm_add_epi32(_mm_slli_epi32(yv, kYShift), half);
        const __m128i r = _mm_srai_epi32(_mm_add_epi32(base, mul_lo4(cr16, cr_r)), 16);
        const __m128i g = _mm_srai_epi32(
            _mm_sub_epi32(_mm_sub_epi32(base, mul_lo4(cb16, cb_g)), mul_lo4(cr16, cr_g)), 16);
        const __m128i b = _mm_srai_epi32(_mm_add_epi32(base, mul_lo4(cb16, cb_b)), 16);
        // Every shifted sum fits 16 bits, so the saturating pack loses nothing; then the
        // 16-bit maximum with 0 and the comparison against 255.
        __m128i rg = _mm_max_epi16(_mm_packs_epi32(r, g), zero);
        __m128i bb = _mm_max_epi16(_mm_packs_epi32(b, b), zero);
        const __m128i rg_over = _mm_cmpgt_epi16(rg, top);
        const __m128i bb_over = _mm_cmpgt_epi16(bb, top);
        rg = _mm_or_si128(_mm_andnot_si128(rg_over, rg), _mm_and_si128(rg_over, top));
        bb = _mm_or_si128(_mm_andnot_si128(bb_over, bb), _mm_and_si128(bb_over, top));
        const __m128i r32 = _mm_unpacklo_epi16(rg, zero);
        const __m128i g32 = _mm_unpackhi_epi16(rg, zero);
        const __m128i b32 = _mm_unpacklo_epi16(bb, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), pack_sse(r32, g32, b32));
    }
}

}  // namespace

void ycbcr_tile_to_rgba_with(TileVariant variant, TilePlane y, TilePlane cb, TilePlane cr,
                             std::span<std::uint8_t> rgba) {
    if (rgba.size() < kTileRgbaBytes) {
        panic(fmt::format("rgba slice too short: got {}, need {}", rgba.size(), kTileRgbaBytes));
    }
    switch (variant) {
        case TileVariant::Avx2:
            tile_avx2(y.data(), cb.data(), cr.data(), rgba.data());
            return;
        case TileVariant::Sse41:
            tile_sse41(y.data(), cb.data(), cr.data(), rgba.data());
            return;
        case TileVariant::Sse2:
            tile_sse2(y.data(), cb.data(), cr.data(), rgba.data());
            return;
    }
}

void ycbcr_tile_to_rgba(TilePlane y, TilePlane cb, TilePlane cr, std::span<std::uint8_t> rgba) {
    const CpuFeatures cpu = active_cpu_features();
    const TileVariant variant = cpu.avx2    ? TileVariant::Avx2
                                : cpu.sse41 ? TileVariant::Sse41
                                            : TileVariant::Sse2;
    ycbcr_tile_to_rgba_with(variant, y, cb, cr, rgba);
}

}  // namespace tolvarin::rdp::simd
