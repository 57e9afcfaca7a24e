// Classic inverse wavelet, dequantisation and LL3 differential decoding.
#include "tessel/graphics/dwt.hpp"

#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessel::graphics {

void decode_ll3_differential(std::span<std::int16_t> ll3) noexcept {
    for (std::size_t i = 1; i < ll3.size(); ++i) {
        ll3[i] = static_cast<std::int16_t>(ll3[i] + ll3[i - 1]);
    }
}

namespace {

struct Band {
    std::size_t offset, size;
    std::uint8_t q;
};

// Band order of the classic layout with the quant value each one takes.
std::array<Band, 10> classic_bands(const QuantValues& q) noexcept {
    return {{
        {0, 1024, q[8]},
        {1024, 1024, q[7]},
        {2048, 1024, q[9]},
        {3072, 256, q[5]},
        {3328, 256, q[4]},
        {3584, 256, q[6]},
        {3840, 64, q[2]},
        {3904, 64, q[1]},
        {3968, 64, q[3]},
        {4032, 64, q[0]},
    }};
}

}  // namespace

void rfx_dequantize(std::span<std::int16_t, 4096> c, const QuantValues& q) noexcept {
#if defined(__SSE2__)
    // Every band is a multiple of eight values: whole vectors, no tail.
    for (const auto& b : classic_bands(q)) {
        if (b.q < 2) continue;
        const __m128i shift = _mm_cvtsi32_si128(b.q - 1);
        auto* p = reinterpret_cast<__m128i*>(c.data() + b.offset);
        for (std::size_t i = 0; i < b.size / 8; ++i) {
            _mm_storeu_si128(p + i, _mm_sll_epi16(_mm_loadu_si128(p + i), shift));
        }
    }
#else
    rfx_dequantize_scalar(c, q);
#endif
}

void rfx_dequantize_scalar(std::span<std::int16_t, 4096> c, const QuantValues& q) noexcept {
    for (const auto& b : classic_bands(q)) {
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

#if defined(__SSE2__)

// Signed (a + b + 1) >> 1 and (a + b) >> 1 of eight 16-bit lanes, exact: the unsigned rounding
// average on values biased by 0x8000, then one less where the sum is odd for the floor.
inline __m128i avg_ceil(__m128i a, __m128i b) noexcept {
    const __m128i bias = _mm_set1_epi16(static_cast<std::int16_t>(0x8000));
    return _mm_xor_si128(_mm_avg_epu16(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias)), bias);
}

inline __m128i avg_floor(__m128i a, __m128i b) noexcept {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi16(1));
    return _mm_sub_epi16(avg_ceil(a, b), odd);
}

inline __m128i load(const std::int16_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store(std::int16_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One row: n low and n high values into 2n interleaved outputs. The edges repeat H[0] before
// the row and the last even output after it, which turns the first and last rules into the
// general ones (the rounding average of a value with itself is that value).
void lift_row(const std::int16_t* low, const std::int16_t* high, std::int16_t* out,
              std::size_t n) noexcept {
    alignas(16) std::int16_t h[40];
    alignas(16) std::int16_t e[40];
    h[7] = high[0];
    std::memcpy(h + 8, high, n * sizeof(std::int16_t));
    for (std::size_t k = 0; k < n; k += 8) {
        store(e + k, _mm_sub_epi16(load(low + k), avg_ceil(load(h + 7 + k), load(h + 8 + k))));
    }
    e[n] = e[n - 1];
    for (std::size_t k = 0; k < n; k += 8) {
        const __m128i hk = load(h + 8 + k);
        const __m128i ev = load(e + k);
        const __m128i od = _mm_add_epi16(_mm_add_epi16(hk, hk), avg_floor(ev, load(e + k + 1)));
        store(out + 2 * k, _mm_unpacklo_epi16(ev, od));
        store(out + 2 * k + 8, _mm_unpackhi_epi16(ev, od));
    }
}

// The vertical pass over whole rows of width w: n low rows and n high rows into 2n rows.
void lift_columns(const std::int16_t* low, const std::int16_t* high, std::int16_t* out,
                  std::size_t n, std::size_t w) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        const std::int16_t* hp = high + (k == 0 ? 0 : k - 1) * w;
        const std::int16_t* hk = high + k * w;
        const std::int16_t* lk = low + k * w;
        std::int16_t* xk = out + 2 * k * w;
        for (std::size_t c = 0; c < w; c += 8) {
            store(xk + c, _mm_sub_epi16(load(lk + c), avg_ceil(load(hp + c), load(hk + c))));
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::int16_t* hk = high + k * w;
        const std::int16_t* x0 = out + 2 * k * w;
        const std::int16_t* x2 = out + (k + 1 == n ? 2 * k : 2 * k + 2) * w;
        std::int16_t* x1 = out + (2 * k + 1) * w;
        for (std::size_t c = 0; c < w; c += 8) {
            const __m128i h = load(hk + c);
            store(x1 + c,
                  _mm_add_epi16(_mm_add_epi16(h, h), avg_floor(load(x0 + c), load(x2 + c))));
        }
    }
}

#endif

}  // namespace

void inverse_2d_scalar(std::span<std::int16_t> bands, std::span<std::int16_t> temp,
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

void inverse_2d(std::span<std::int16_t> bands, std::span<std::int16_t> temp,
                std::size_t n) noexcept {
#if defined(__SSE2__)
    // The tile levels (8, 16, 32) fill whole vectors; other sizes take the scalar form.
    if (n % 8 == 0 && n <= 32) {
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
            lift_row(ll + r * n, hl + r * n, low + r * w, n);
            lift_row(lh + r * n, hh + r * n, high + r * w, n);
        }
        lift_columns(low, high, bands.data(), n, w);
        return;
    }
#endif
    inverse_2d_scalar(bands, temp, n);
}

void inverse_tile(std::span<std::int16_t, 4096> c, std::span<std::int16_t, 4096> temp) noexcept {
    inverse_2d(std::span{c}.subspan(3840), temp, 8);
    inverse_2d(std::span{c}.subspan(3072), temp, 16);
    inverse_2d(std::span{c}, temp, 32);
}

}  // namespace dwt
}  // namespace tessel::graphics
