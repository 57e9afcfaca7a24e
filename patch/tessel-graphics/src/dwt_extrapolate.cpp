// Reduce-extrapolate inverse wavelet (progressive RemoteFX).
#include "tessel/graphics/dwt_extrapolate.hpp"

#include <cassert>

namespace tessel::graphics::dwt_extrapolate {
namespace {

void lift(const std::int16_t* low, const std::int16_t* high, std::size_t in_stride,
          std::size_t n_low, std::size_t n_high, std::int16_t* out,
          std::size_t out_stride) noexcept {
    const auto L = [&](std::size_t k) -> std::int32_t { return low[k * in_stride]; };
    const auto H = [&](std::size_t k) -> std::int32_t { return high[k * in_stride]; };
    const auto X = [&](std::size_t i) -> std::int16_t& { return out[i * out_stride]; };
    const auto x = [&](std::size_t i) -> std::int32_t { return out[i * out_stride]; };
    X(0) = static_cast<std::int16_t>(L(0) - H(0));
    for (std::size_t i = 1; i < n_high; ++i) {
        X(2 * i) = static_cast<std::int16_t>(L(i) - (H(i - 1) + H(i)) / 2);
        X(2 * i - 1) = static_cast<std::int16_t>(2 * H(i - 1) + (x(2 * i - 2) + x(2 * i)) / 2);
    }
    const std::size_t m = n_high;
    const std::int32_t h = H(m - 1);
    if (n_low >= n_high + 2) {
        X(2 * m) = static_cast<std::int16_t>(L(m) - h / 2);
        X(2 * m - 1) = static_cast<std::int16_t>(2 * h + (x(2 * m - 2) + x(2 * m)) / 2);
        X(2 * m + 1) = static_cast<std::int16_t>((x(2 * m) + L(m + 1)) / 2);
    } else if (n_low == n_high + 1) {
        X(2 * m) = static_cast<std::int16_t>(L(m) - h);
        X(2 * m - 1) = static_cast<std::int16_t>(2 * h + (x(2 * m - 2) + x(2 * m)) / 2);
    } else {
        X(2 * m - 1) = static_cast<std::int16_t>(2 * h + x(2 * m - 2));
    }
}

}  // namespace

void inverse_2d(std::span<std::int16_t> bands, std::span<std::int16_t> temp, std::size_t n_low,
                std::size_t n_high) noexcept {
    const std::size_t w = n_low + n_high;
    assert(bands.size() >= w * w && temp.size() >= w * w);
    const std::int16_t* hl = bands.data();
    const std::int16_t* lh = hl + n_high * n_low;
    const std::int16_t* hh = hl + 2 * n_high * n_low;
    const std::int16_t* ll = hl + n_high * (n_high + 2 * n_low);
    for (std::size_t r = 0; r < n_low; ++r) {
        lift(ll + r * n_low, hl + r * n_high, 1, n_low, n_high, temp.data() + r * w, 1);
    }
    for (std::size_t r = 0; r < n_high; ++r) {
        lift(lh + r * n_low, hh + r * n_high, 1, n_low, n_high, temp.data() + (n_low + r) * w, 1);
    }
    for (std::size_t c = 0; c < w; ++c) {
        lift(temp.data() + c, temp.data() + n_low * w + c, w, n_low, n_high, bands.data() + c, w);
    }
}

void inverse_tile(std::span<std::int16_t, 4096> c, std::span<std::int16_t, 4096> temp) noexcept {
    inverse_2d(std::span{c}.subspan(3807, 289), temp, 9, 8);
    inverse_2d(std::span{c}.subspan(3007, 1089), temp, 17, 16);
    inverse_2d(std::span{c}, temp, 33, 31);
}

}  // namespace tessel::graphics::dwt_extrapolate
