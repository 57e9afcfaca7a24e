// Classic inverse wavelet, dequantisation and LL3 differential decoding.
#include "tessel/graphics/dwt.hpp"

#include <cassert>

namespace tessel::graphics {

void decode_ll3_differential(std::span<std::int16_t> ll3) noexcept {
    for (std::size_t i = 1; i < ll3.size(); ++i) {
        ll3[i] = static_cast<std::int16_t>(ll3[i] + ll3[i - 1]);
    }
}

void rfx_dequantize(std::span<std::int16_t, 4096> c, const QuantValues& q) noexcept {
    struct Band {
        std::size_t offset, size;
        std::uint8_t q;
    };
    const Band bands[] = {
        {0, 1024, q[8]},   {1024, 1024, q[7]}, {2048, 1024, q[9]}, {3072, 256, q[5]},
        {3328, 256, q[4]}, {3584, 256, q[6]},  {3840, 64, q[2]},   {3904, 64, q[1]},
        {3968, 64, q[3]},  {4032, 64, q[0]},
    };
    for (const auto& b : bands) {
        if (b.q < 2) continue;
        const unsigned shift = b.q - 1u;
        for (std::size_t i = b.offset; i < b.offset + b.size; ++i) {
            c[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(c[i]) << shift);
        }
    }
}

namespace dwt {
namespace {

// Inverse 5/3 lifting of n low and n high values (strided) into 2n outputs (strided).
void lift(const std::int16_t* low, const std::int16_t* high, std::size_t in_stride,
          std::int16_t* out, std::size_t out_stride, std::size_t n) noexcept {
    const auto L = [&](std::size_t k) -> std::int32_t { return low[k * in_stride]; };
    const auto H = [&](std::size_t k) -> std::int32_t { return high[k * in_stride]; };
    const auto X = [&](std::size_t i) -> std::int16_t& { return out[i * out_stride]; };
    X(0) = static_cast<std::int16_t>(L(0) - H(0));
    for (std::size_t k = 1; k < n; ++k) {
        X(2 * k) = static_cast<std::int16_t>(L(k) - ((H(k - 1) + H(k) + 1) >> 1));
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
        X(2 * k + 1) = static_cast<std::int16_t>(
            2 * H(k) + ((std::int32_t{X(2 * k)} + std::int32_t{X(2 * k + 2)}) >> 1));
    }
    X(2 * n - 1) = static_cast<std::int16_t>(2 * H(n - 1) + std::int32_t{X(2 * n - 2)});
}

}  // namespace

void inverse_2d(std::span<std::int16_t> bands, std::span<std::int16_t> temp,
                std::size_t n) noexcept {
    assert(bands.size() >= 4 * n * n && temp.size() >= 4 * n * n);
    const std::size_t nn = n * n;
    const std::int16_t* hl = bands.data();
    const std::int16_t* lh = hl + nn;
    const std::int16_t* hh = lh + nn;
    const std::int16_t* ll = hh + nn;
    const std::size_t w = 2 * n;
    std::int16_t* low = temp.data();
    std::int16_t* high = low + n * w;
    for (std::size_t r = 0; r < n; ++r) {
        lift(ll + r * n, hl + r * n, 1, low + r * w, 1, n);
        lift(lh + r * n, hh + r * n, 1, high + r * w, 1, n);
    }
    for (std::size_t c = 0; c < w; ++c) lift(low + c, high + c, w, bands.data() + c, w, n);
}

void inverse_tile(std::span<std::int16_t, 4096> c, std::span<std::int16_t, 4096> temp) noexcept {
    inverse_2d(std::span{c}.subspan(3840), temp, 8);
    inverse_2d(std::span{c}.subspan(3072), temp, 16);
    inverse_2d(std::span{c}, temp, 32);
}

}  // namespace dwt
}  // namespace tessel::graphics
