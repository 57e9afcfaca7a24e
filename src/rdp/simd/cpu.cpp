// Run-time processor feature detection for the colour converters.
#include "rdp/simd/cpu.hpp"

#include <atomic>
#include <cstdint>

namespace tolvarin::rdp::simd {

namespace {

constexpr unsigned kAvx2 = 1;
constexpr unsigned kSse41 = 2;
constexpr unsigned kSsse3 = 4;
// Every bit set: no override.
constexpr unsigned kNoOverride = kAvx2 | kSse41 | kSsse3;

unsigned to_bits(const CpuFeatures& f) noexcept {
    return (f.avx2 ? kAvx2 : 0U) | (f.sse41 ? kSse41 : 0U) | (f.ssse3 ? kSsse3 : 0U);
}

std::atomic<unsigned> g_mask{kNoOverride};

}  // namespace

CpuFeatures detected_cpu_features() noexcept {
    static const CpuFeatures features = [] {
        __builtin_cpu_init();
        CpuFeatures f;
        f.avx2 = __builtin_cpu_supports("avx2") != 0;
        f.sse41 = __builtin_cpu_supports("sse4.1") != 0;
        f.ssse3 = __builtin_cpu_supports("ssse3") != 0;
        return f;
    }();
    return features;
}

void override_cpu_features_for_testing(std::optional<CpuFeatures> features) noexcept {
    g_mask.store(features ? to_bits(*features) : kNoOverride, std::memory_order_relaxed);
}

CpuFeatures active_cpu_features() noexcept {
    const unsigned bits = to_bits(detected_cpu_features()) & g_mask.load(std::memory_order_relaxed);
    return CpuFeatures{
        .avx2 = (bits & kAvx2) != 0, .sse41 = (bits & kSse41) != 0, .ssse3 = (bits & kSsse3) != 0};
}

}  // namespace tolvarin::rdp::simd
