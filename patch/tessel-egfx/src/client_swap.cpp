// Red/blue exchange variants and their run-time choice.
#include "tessel/egfx/client_swap.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstring>

namespace tessel::egfx {

namespace {

void swap_scalar(std::uint8_t* p, std::size_t groups, bool opaque) noexcept {
    for (std::size_t i = 0; i < groups; ++i, p += 4) {
        const std::uint8_t b = p[0];
        p[0] = p[2];
        p[2] = b;
        if (opaque) p[3] = 0xFF;
    }
}

__attribute__((target("ssse3"))) void swap_ssse3(std::uint8_t* p, std::size_t groups,
                                                 bool opaque) noexcept {
    const __m128i mask = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m128i alpha = _mm_set1_epi32(opaque ? static_cast<int>(0xFF000000u) : 0);
    std::size_t i = 0;
    for (; i + 4 <= groups; i += 4, p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        v = _mm_or_si128(_mm_shuffle_epi8(v, mask), alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    swap_scalar(p, groups - i, opaque);
}

__attribute__((target("avx2"))) void swap_avx2(std::uint8_t* p, std::size_t groups,
                                               bool opaque) noexcept {
    const __m256i mask = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                          1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m256i alpha = _mm256_set1_epi32(opaque ? static_cast<int>(0xFF000000u) : 0);
    std::size_t i = 0;
    for (; i + 8 <= groups; i += 8, p += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        v = _mm256_or_si256(_mm256_shuffle_epi8(v, mask), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    swap_ssse3(p, groups - i, opaque);
}

// -1: no override.
std::atomic<int> g_override{-1};

}  // namespace

SimdLevel detected_simd_level() noexcept {
    static const SimdLevel level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return SimdLevel::Avx2;
        if (__builtin_cpu_supports("ssse3")) return SimdLevel::Ssse3;
        return SimdLevel::Scalar;
    }();
    return level;
}

void set_simd_level_for_testing(std::optional<SimdLevel> level) noexcept {
    g_override.store(level ? static_cast<int>(*level) : -1, std::memory_order_relaxed);
}

SimdLevel active_simd_level() noexcept {
    const int o = g_override.load(std::memory_order_relaxed);
    return o < 0 ? detected_simd_level() : static_cast<SimdLevel>(o);
}

void swap_red_blue_with(SimdLevel level, std::span<std::uint8_t> pixels, bool opaque) noexcept {
    const std::size_t groups = pixels.size() / 4;
    switch (level) {
        case SimdLevel::Avx2:
            swap_avx2(pixels.data(), groups, opaque);
            return;
        case SimdLevel::Ssse3:
            swap_ssse3(pixels.data(), groups, opaque);
            return;
        case SimdLevel::Scalar:
            swap_scalar(pixels.data(), groups, opaque);
            return;
    }
}

void swap_red_blue(std::span<std::uint8_t> pixels, bool opaque) noexcept {
    swap_red_blue_with(active_simd_level(), pixels, opaque);
}

}  // namespace tessel::egfx
