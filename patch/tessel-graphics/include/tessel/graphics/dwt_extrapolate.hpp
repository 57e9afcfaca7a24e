// The reduce-extrapolate inverse wavelet of progressive RemoteFX tiles: levels of nLow low-pass
// and nHigh high-pass coefficients, halving toward zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel::graphics::dwt_extrapolate {

// One level; the (nLow + nHigh)² result overwrites `bands` row-major.
void inverse_2d(std::span<std::int16_t> bands, std::span<std::int16_t> temp, std::size_t n_low,
                std::size_t n_high) noexcept;

// The three levels of a tile: (9, 8) at 3,807, (17, 16) at 3,007, (33, 31) at 0.
void inverse_tile(std::span<std::int16_t, 4096> coefficients,
                  std::span<std::int16_t, 4096> temp) noexcept;

}  // namespace tessel::graphics::dwt_extrapolate
