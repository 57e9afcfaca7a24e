// MD4 over a whole message: three rounds of sixteen steps per 64-byte block.
#include "tessel/sspi/md4.hpp"

#include <cstring>

namespace tessel::sspi {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int s) noexcept {
    return (x << s) | (x >> (32 - s));
}

void block(std::array<std::uint32_t, 4>& h, const std::uint8_t* p) noexcept {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 |
               std::uint32_t{p[4 * i + 2]} << 16 | std::uint32_t{p[4 * i + 3]} << 24;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    const auto f = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) {
        return (u & v) | (~u & w);
    };
    const auto g = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) {
        return (u & v) | (u & w) | (v & w);
    };
    const auto hh = [](std::uint32_t u, std::uint32_t v, std::uint32_t w) { return u ^ v ^ w; };
    // Round 1: words in order, shifts 3 7 11 19.
    constexpr int S1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + f(b, c, d) + x[i], S1[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Round 2: words by column, constant 0x5A827999, shifts 3 5 9 13.
    constexpr int S2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const int k = (i % 4) * 4 + i / 4;
        const std::uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5A827999u, S2[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    // Round 3: words in bit-reversed order, constant 0x6ED9EBA1, shifts 3 9 11 15.
    constexpr int S3[4] = {3, 9, 11, 15};
    constexpr int K3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + hh(b, c, d) + x[K3[i]] + 0x6ED9EBA1u, S3[i % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

Md4Digest md4(std::span<const std::uint8_t> data) noexcept {
    std::array<std::uint32_t, 4> h = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    std::size_t i = 0;
    for (; i + 64 <= data.size(); i += 64) block(h, data.data() + i);
    // Padding: 0x80, zeros to 56 mod 64, then the bit length little-endian.
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - i;
    if (rest) std::memcpy(tail, data.data() + i, rest);
    tail[rest] = 0x80;
    const std::size_t len = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int b = 0; b < 8; ++b) tail[len - 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    block(h, tail);
    if (len == 128) block(h, tail + 64);
    Md4Digest out{};
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<std::uint8_t>(h[w] >> (8 * b));
    }
    return out;
}

}  // namespace tessel::sspi
