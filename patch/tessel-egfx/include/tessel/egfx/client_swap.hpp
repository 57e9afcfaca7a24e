// The red/blue exchange of 32-bit pixels that turns the server's blue-green-red order into the
// red-green-blue order of surfaces, in three equivalent forms chosen at run time: 256-bit byte
// shuffles (AVX2), 128-bit shuffles (SSSE3) and one pixel at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tessel::egfx {

enum class SimdLevel : std::uint8_t { Scalar, Ssse3, Avx2 };

// What this processor offers (detected once).
[[nodiscard]] SimdLevel detected_simd_level() noexcept;
// Tests: use `level` instead of the detected one (nothing: back to detection). A level the
// processor lacks must not be forced.
void set_simd_level_for_testing(std::optional<SimdLevel> level) noexcept;
[[nodiscard]] SimdLevel active_simd_level() noexcept;

// Exchanges bytes 0 and 2 of every complete 4-byte group; with `opaque`, byte 3 becomes 255.
// Bytes past the last complete group are left alone.
void swap_red_blue(std::span<std::uint8_t> pixels, bool opaque) noexcept;
// The same with a given variant (tests compare them).
void swap_red_blue_with(SimdLevel level, std::span<std::uint8_t> pixels, bool opaque) noexcept;

}  // namespace tessel::egfx
