// Conversions into the pixels that leave the RDP graphics code: 4 bytes each, red, green,
// blue, alpha, alpha 255. A decoded RemoteFX tile (three planes of YCbCr coefficients) and the
// packed formats of RDP bitmaps (BGRX, BGR, RGB, RGB565, RGB555).
//
// Every function has vector variants chosen through `active_cpu_features()` on each call; all
// variants give the same bytes as the scalar rules written beside each function. All functions
// are pure apart from their output and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rdp/simd/cpu.hpp"

namespace tolvarin::rdp::simd {

// Coefficients in one 64 × 64 tile plane and bytes of its converted tile.
inline constexpr std::size_t kTileCoefficients = 4'096;
inline constexpr std::size_t kTileRgbaBytes = 16'384;

using TilePlane = std::span<const std::int16_t, kTileCoefficients>;

// Converts one tile. The planes are row-major, with 5 fractional bits and centred on zero (the
// inverse wavelet's output). Per pixel, with 32-bit arithmetic and flooring shifts:
//   base = y · 2048 + 128 · 65536
//   R = (base + 2872 · cr) >> 16, G = (base − 704 · cb − 1463 · cr) >> 16,
//   B = (base + 3625 · cb) >> 16, each clamped to 0..255; A = 255.
// Writes exactly the first 16,384 bytes of `rgba`; a shorter slice is a programming error and
// ends the process ("rgba slice too short: got N, need 16384"). Never allocates.
void ycbcr_tile_to_rgba(TilePlane y, TilePlane cb, TilePlane cr, std::span<std::uint8_t> rgba);

// The variants, for tests and benchmarks (each one needs the instruction set it is named for).
enum class TileVariant : std::uint8_t { Sse2, Sse41, Avx2 };
void ycbcr_tile_to_rgba_with(TileVariant variant, TilePlane y, TilePlane cb, TilePlane cr,
                             std::span<std::uint8_t> rgba);

// A packed input whose length breaks its format's rule; nothing was appended.
struct PackedLengthError {
    std::string_view message;
};
[[nodiscard]] inline std::string to_string(const PackedLengthError& e) {
    return std::string(e.message);
}

// Each packed converter reserves (input length / input pixel size) × 4 more bytes once, then
// appends one RGBA pixel per input pixel in input order, leaving what `out` held untouched.
//
// B, G, R, X (X ignored); length a multiple of 4 ("bgrx buffer length must be a multiple of 4").
[[nodiscard]] std::expected<void, PackedLengthError> bgrx_to_rgba(std::span<const std::uint8_t> in,
                                                                  std::vector<std::uint8_t>& out);
// B, G, R; length a multiple of 3 ("bgr24 buffer length must be a multiple of 3").
[[nodiscard]] std::expected<void, PackedLengthError> bgr24_to_rgba(std::span<const std::uint8_t> in,
                                                                   std::vector<std::uint8_t>& out);
// R, G, B; length a multiple of 3 ("rgb24 buffer length must be a multiple of 3").
[[nodiscard]] std::expected<void, PackedLengthError> rgb24_to_rgba(std::span<const std::uint8_t> in,
                                                                   std::vector<std::uint8_t>& out);
// Little-endian RGB565, channels widened by repeating their top bits; length even
// ("rgb16 buffer length must be even").
[[nodiscard]] std::expected<void, PackedLengthError> rgb16_to_rgba(std::span<const std::uint8_t> in,
                                                                   std::vector<std::uint8_t>& out);
// Little-endian RGB555 (bit 15 ignored); length even ("rgb15 buffer length must be even").
[[nodiscard]] std::expected<void, PackedLengthError> rgb15_to_rgba(std::span<const std::uint8_t> in,
                                                                   std::vector<std::uint8_t>& out);

}  // namespace tolvarin::rdp::simd
