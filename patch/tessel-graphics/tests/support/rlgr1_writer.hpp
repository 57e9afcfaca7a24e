// An RLGR1 writer for tests: coefficient planes as a RemoteFX tile component.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tessel::testing {

// RLGR1 bytes of 4,096 coefficients, written by the encoder rules of MS-RDPRFX. xrdp's own
// RLGR1 routine is not used for these: it codes a final run of zeros one short and ends with a
// value that decodes as 1.
inline std::vector<std::uint8_t> rlgr1_encode(const std::int16_t* d, std::size_t n = 4096) {
    std::vector<std::uint8_t> out;
    std::size_t used = 0;
    const auto bit = [&](unsigned b) {
        if (used % 8 == 0) out.push_back(0);
        if (b) out.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
        ++used;
    };
    const auto bits = [&](std::uint32_t v, int count) {
        for (int i = count; i-- > 0;) bit((v >> i) & 1);
    };
    int k = 1, kp = 8, krp = 8;
    const auto golomb_rice = [&](std::uint32_t v) {
        const int kr = krp >> 3;
        const std::uint32_t vk = v >> kr;
        for (std::uint32_t i = 0; i < vk; ++i) bit(1);
        bit(0);
        bits(v & ((1u << kr) - 1), kr);
        if (vk == 0)
            krp = std::max(krp - 2, 0);
        else if (vk > 1)
            krp = std::min(krp + static_cast<int>(vk), 80);
    };
    std::size_t i = 0;
    while (i < n) {
        if (k != 0) {
            std::uint32_t zeros = 0;
            while (i < n && d[i] == 0) ++zeros, ++i;
            while (zeros >= (1u << k)) {
                bit(0);
                zeros -= 1u << k;
                kp = std::min(kp + 4, 80);
                k = kp >> 3;
            }
            bit(1);
            bits(zeros, k);
            if (i == n) break;
            const int v = d[i++];
            bit(v < 0);
            golomb_rice(static_cast<std::uint32_t>(std::abs(v) - 1));
            kp = std::max(kp - 6, 0);
            k = kp >> 3;
        } else {
            const int v = d[i++];
            const auto code = static_cast<std::uint32_t>(v < 0 ? -2 * v - 1 : 2 * v);
            golomb_rice(code);
            kp = code == 0 ? std::min(kp + 3, 80) : std::max(kp - 3, 0);
            k = kp >> 3;
        }
    }
    return out;
}

}  // namespace tessel::testing
