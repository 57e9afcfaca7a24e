// Packed bitmap pixels to RGBA: byte-shuffle (SSSE3) paths for the 32- and 24-bit formats,
// scalar loops for the rest and for the tails.
#include <immintrin.h>

#include "rdp/simd/convert.hpp"

namespace tolvarin::rdp::simd {

namespace {

constexpr std::uint8_t kOpaque = 255;

// Grows `out` by `pixels` RGBA pixels (one reservation) and returns where they start.
std::uint8_t* append_pixels(std::vector<std::uint8_t>& out, std::size_t pixels) {
    const std::size_t start = out.size();
    out.reserve(start + pixels * 4);
    out.resize(start + pixels * 4);
    return out.data() + start;
}

// Byte offsets of red, green and blue inside one input pixel.
template <std::size_t Stride, std::size_t R, std::size_t G, std::size_t B>
void packed_scalar(const std::uint8_t* in, std::size_t pixels, std::uint8_t* out) {
    for (std::size_t i = 0; i < pixels; ++i, in += Stride, out += 4) {
        out[0] = in[R];
        out[1] = in[G];
        out[2] = in[B];
        out[3] = kOpaque;
    }
}

__attribute__((target("ssse3"))) void bgrx_ssse3(const std::uint8_t* in, std::size_t pixels,
                                                 std::uint8_t* out) {
    const __m128i mask = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    std::size_t i = 0;
    for (; i + 8 <= pixels; i += 8, in += 32, out += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(a, mask), alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                         _mm_or_si128(_mm_shuffle_epi8(b, mask), alpha));
    }
    if (i + 4 <= pixels) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(a, mask), alpha));
        i += 4;
        in += 16;
        out += 16;
    }
    packed_scalar<4, 2, 1, 0>(in, pixels - i, out);
}

// Four 3-byte pixels a step; each step loads 16 bytes, so it runs only while 16 bytes remain.
template <bool Bgr>
__attribute__((target("ssse3"))) void rgb24_ssse3(const std::uint8_t* in, std::size_t pixels,
                                                  std::uint8_t* out) {
    const __m128i mask = Bgr ? _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1)
                             : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    const std::size_t bytes = pixels * 3;
    std::size_t i = 0;
    for (; i + 4 <= pixels && i * 3 + 16 <= bytes; i += 4, in += 12, out += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(a, mask), alpha));
    }
    if constexpr (Bgr) {
        packed_scalar<3, 2, 1, 0>(in, pixels - i, out);
    } else {
        packed_scalar<3, 0, 1, 2>(in, pixels - i, out);
    }
}

// Widens a 5- or 6-bit channel to 8 bits by repeating its top bits.
constexpr std::uint8_t widen5(unsigned v) {
    return static_cast<std::uint8_t>((v << 3) | (v >> 2));
}
constexpr std::uint8_t widen6(unsigned v) {
    return static_cast<std::uint8_t>((v << 2) | (v >> 4));
}

}  // namespace

std::expected<void, PackedLengthError> bgrx_to_rgba(std::span<const std::uint8_t> in,
                                                    std::vector<std::uint8_t>& out) {
    if (in.size() % 4 != 0) {
        return std::unexpected(PackedLengthError{"bgrx buffer length must be a multiple of 4"});
    }
    const std::size_t pixels = in.size() / 4;
    std::uint8_t* dst = append_pixels(out, pixels);
    if (active_cpu_features().ssse3) {
        bgrx_ssse3(in.data(), pixels, dst);
    } else {
        packed_scalar<4, 2, 1, 0>(in.data(), pixels, dst);
    }
    return {};
}

std::expected<void, PackedLengthError> bgr24_to_rgba(std::span<const std::uint8_t> in,
                                                     std::vector<std::uint8_t>& out) {
    if (in.size() % 3 != 0) {
        return std::unexpected(PackedLengthError{"bgr24 buffer length must be a multiple of 3"});
    }
    const std::size_t pixels = in.size() / 3;
    std::uint8_t* dst = append_pixels(out, pixels);
    if (active_cpu_features().ssse3) {
        rgb24_ssse3<true>(in.data(), pixels, dst);
    } else {
        packed_scalar<3, 2, 1, 0>(in.data(), pixels, dst);
    }
    return {};
}

std::expected<void, PackedLengthError> rgb24_to_rgba(std::span<const std::uint8_t> in,
                                                     std::vector<std::uint8_t>& out) {
    if (in.size() % 3 != 0) {
        return std::unexpected(PackedLengthError{"rgb24 buffer length must be a multiple of 3"});
    }
    const std::size_t pixels = in.size() / 3;
    std::uint8_t* dst = append_pixels(out, pixels);
    if (active_cpu_features().ssse3) {
        rgb24_ssse3<false>(in.data(), pixels, dst);
    } else {
        packed_scalar<3, 0, 1, 2>(in.data(), pixels, dst);
    }
    return {};
}

std::expected<void, PackedLengthError> rgb16_to_rgba(std::span<const std::uint8_t> in,
                                                     std::vector<std::uint8_t>& out) {
    if (in.size() % 2 != 0) {
        return std::unexpected(PackedLengthError{"rgb16 buffer length must be even"});
    }
    const std::size_t pixels = in.size() / 2;
    std::uint8_t* dst = append_pixels(out, pixels);
    for (std::size_t i = 0; i < pixels; ++i, dst += 4) {
        const unsigned p = in[2 * i] | (static_cast<unsigned>(in[2 * i + 1]) << 8);
        dst[0] = widen5(p >> 11);
        dst[1] = widen6((p >> 5) & 63);
        dst[2] = widen5(p & 31);
        dst[3] = kOpaque;
    }
    return {};
}

std::expected<void, PackedLengthError> rgb15_to_rgba(std::span<const std::uint8_t> in,
                                                     std::vector<std::uint8_t>& out) {
    if (in.size() % 2 != 0) {
        return std::unexpected(PackedLengthError{"rgb15 buffer length must be even"});
    }
    const std::size_t pixels = in.size() / 2;
    std::uint8_t* dst = append_pixels(out, pixels);
    for (std::size_t i = 0; i < pixels; ++i, dst += 4) {
        const unsigned p = in[2 * i] | (static_cast<unsigned>(in[2 * i + 1]) << 8);
        dst[0] = widen5((p >> 10) & 31);
        dst[1] = widen5((p >> 5) & 31);
        dst[2] = widen5(p & 31);
        dst[3] = kOpaque;
    }
    return {};
}

}  // namespace tolvarin::rdp::simd
