// Classic inverse wavelet, dequantisation and LL3 differential decoding.
#include "tessel/graphics/dwt.hpp"

#include <cassert>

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

// One row: N low and N high values into 2N interleaved outputs, kept in registers. The edges
// repeat H[0] before the row and the last even output after it, which turns the first and last
// rules into the general ones (the rounding average of a value with itself is that value).
template <std::size_t N>
void lift_row(const std::int16_t* low, const std::int16_t* high, std::int16_t* out) noexcept {
    constexpr std::size_t V = N / 8;
    const __m128i lane0 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, -1);
    const __m128i lane7 = _mm_set_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    __m128i h[V], e[V];
    for (std::size_t v = 0; v < V; ++v) {
        h[v] = load(high + 8 * v);
        const __m128i prev = v == 0
                                 ? _mm_or_si128(_mm_slli_si128(h[0], 2), _mm_and_si128(h[0], lane0))
                                 : load(high + 8 * v - 1);
        e[v] = _mm_sub_epi16(load(low + 8 * v), avg_ceil(prev, h[v]));
    }
    for (std::size_t v = 0; v < V; ++v) {
        const __m128i tail = v + 1 < V ? _mm_slli_si128(e[v + 1], 14) : _mm_and_si128(e[v], lane7);
        const __m128i next = _mm_or_si128(_mm_srli_si128(e[v], 2), tail);
        const __m128i od = _mm_add_epi16(_mm_add_epi16(h[v], h[v]), avg_floor(e[v], next));
        store(out + 16 * v, _mm_unpacklo_epi16(e[v], od));
        store(out + 16 * v + 8, _mm_unpackhi_epi16(e[v], od));
    }
}

// The vertical pass, eight columns at a time down the N low and N high rows of width 2N: each
// even output row is made once and kept for the odd row after it.
template <std::size_t N>
void lift_columns(const std::int16_t* low, const std::int16_t* high, std::int16_t* out) noexcept {
    constexpr std::size_t W = 2 * N;
    for (std::size_t c = 0; c < W; c += 8) {
        __m128i hk = load(high + c);
        __m128i x = _mm_sub_epi16(load(low + c), hk);  // avg_ceil(H0, H0) is H0
        store(out + c, x);
        for (std::size_t k = 0; k < N; ++k) {
            __m128i next = x;
            __m128i hn = hk;
            if (k + 1 < N) {
                hn = load(high + (k + 1) * W + c);
                next = _mm_sub_epi16(load(low + (k + 1) * W + c), avg_ceil(hk, hn));
                store(out + (2 * k + 2) * W + c, next);
            }
            store(out + (2 * k + 1) * W + c,
                  _mm_add_epi16(_mm_add_epi16(hk, hk), avg_floor(x, next)));
            x = next;
            hk = hn;
        }
    }
}

template <std::size_t N>
void inverse_level(std::int16_t* bands, std::int16_t* temp) noexcept {
    constexpr std::size_t NN = N * N, W = 2 * N;
    const std::int16_t* hl = bands;
    const std::int16_t* lh = hl + NN;
    const std::int16_t* hh = lh + NN;
    const std::int16_t* ll = hh + NN;
    std::int16_t* low = temp;
    std::int16_t* high = low + N * W;
    for (std::size_t r = 0; r < N; ++r) {
        lift_row<N>(ll + r * N, hl + r * N, low + r * W);
        lift_row<N>(lh + r * N, hh + r * N, high + r * W);
    }
    lift_columns<N>(low, high, bands);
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
    // The tile levels fill whole vectors; other sizes take the scalar form.
    assert(bands.size() >= 4 * n * n && temp.size() >= 4 * n * n);
    switch (n) {
        case 8:
            return inverse_level<8>(bands.data(), temp.data());
        case 16:
            return inverse_level<16>(bands.data(), temp.data());
        case 32:
            return inverse_level<32>(bands.data(), temp.data());
        default:
            break;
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
