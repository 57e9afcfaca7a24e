// The processor's vector features that choose among the colour converters' equivalent
// variants: detected once per process, then only read. Tests may narrow the set to run each
// variant on this machine.
#pragma once

#include <optional>

namespace tolvarin::rdp::simd {

struct CpuFeatures {
    bool avx2 = false;
    bool sse41 = false;
    bool ssse3 = false;

    friend bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

// What this processor offers (`__builtin_cpu_supports`, once per process). Any thread.
[[nodiscard]] CpuFeatures detected_cpu_features() noexcept;

// Tests: from now on the converters see `features` intersected with the detected set, so a
// feature the processor lacks can never be switched on; nothing restores detection. Any thread,
// but tests set it while no conversion runs.
void override_cpu_features_for_testing(std::optional<CpuFeatures> features) noexcept;

// The set the converters consult on every call.
[[nodiscard]] CpuFeatures active_cpu_features() noexcept;

}  // namespace tolvarin::rdp::simd
