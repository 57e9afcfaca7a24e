// The numeric stages of a classic RemoteFX tile component after entropy decoding: the LL3
// differential decoding, the dequantiser and the inverse 5/3 lifting wavelet (one level per
// call). All values are 16-bit and wrap; sums are computed wider.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::graphics {

// Ten 4-bit quantisation values q0..q9 of one component.
using QuantValues = std::array<std::uint8_t, 10>;

// Classic layout offsets.
inline constexpr std::size_t LL3_OFFSET = 4032;
inline constexpr std::size_t LL3_SIZE = 64;

// Running sum over the LL3 band: every value after the first adds the one before it.
void decode_ll3_differential(std::span<std::int16_t> ll3) noexcept;

// Shifts each band of the 4,096 coefficients left by its q − 1 (q of 0 or 1: unchanged).
void rfx_dequantize(std::span<std::int16_t, 4096> coefficients, const QuantValues& q) noexcept;
// The one-value-at-a-time form of the same rule; the vector form must equal it bit for bit.
void rfx_dequantize_scalar(std::span<std::int16_t, 4096> coefficients,
                           const QuantValues& q) noexcept;

namespace dwt {

// One inverse level for n × n subbands (HL, LH, HH, LL from the area's start); the (2n)²
// result overwrites the area. `temp` holds at least 4·n² values.
void inverse_2d(std::span<std::int16_t> bands, std::span<std::int16_t> temp,
                std::size_t n) noexcept;
// The one-value-at-a-time form of the same level; the vector form must equal it bit for bit.
void inverse_2d_scalar(std::span<std::int16_t> bands, std::span<std::int16_t> temp,
                       std::size_t n) noexcept;

// The three classic levels of a tile: n = 8 at 3,840, 16 at 3,072, 32 at 0.
void inverse_tile(std::span<std::int16_t, 4096> coefficients,
                  std::span<std::int16_t, 4096> temp) noexcept;

}  // namespace dwt
}  // namespace tessel::graphics
