// Hand-built upgrade passes for tests and benchmarks: fine quantised coefficients split into a
// coarse first pass and the SRL and RAW data that refine it back exactly.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/progressive_writer.hpp"
#include "support/rfx_source.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/rlgr.hpp"

namespace tessel::testing {

// The upgrade encoder: SRL values under the decoder's adaptive run rules, RAW bits as they are.
class BitWriter {
  public:
    void bits(std::uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    }
    void bit(unsigned b) {
        if (used_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
        ++used_;
    }
    ByteVec take() { return std::move(out_); }

  private:
    ByteVec out_;
    std::size_t used_ = 0;
};

inline ByteVec srl_encode(const std::vector<int>& values, unsigned num_bits) {
    BitWriter w;
    unsigned kp = 8;
    std::size_t i = 0;
    while (i < values.size()) {
        const unsigned k = kp >> 3;
        std::size_t zeros = 0;
        while (i + zeros < values.size() && values[i + zeros] == 0) ++zeros;
        if (i + zeros == values.size()) break;  // trailing zeros: past the end reads as runs
        if (zeros >= (1u << k)) {
            w.bit(0);
            kp = std::min(kp + 4, 80u);
            i += 1u << k;
            continue;
        }
        w.bit(1);
        if (k > 0) w.bits(static_cast<std::uint32_t>(zeros), k);
        const int x = values[i + zeros];
        w.bit(x < 0);
        kp = kp >= 6 ? kp - 6 : 0;
        const unsigned magnitude = static_cast<unsigned>(std::abs(x));
        if (num_bits > 1) {
            for (unsigned m = 1; m < magnitude; ++m) w.bit(0);
            if (magnitude < (1u << num_bits) - 1) w.bit(1);
        }
        i += zeros + 1;
    }
    return w.take();
}

// Splits fine quantised coefficients (classic layout, quant q) into a first pass at q + 2 and
// the upgrade that refines it back: sign-magnitude for the high bands, floor for LL3.
struct Split {
    std::array<std::vector<std::uint8_t>, 3> first;
    std::array<ByteVec, 6> upgrade;
};
inline Split split_tile(const EncodedTile& t) {
    Split s;
    const std::array<const std::vector<std::uint8_t>*, 3> data{&t.y, &t.cb, &t.cr};
    for (std::size_t c = 0; c < 3; ++c) {
        std::array<std::int16_t, 4096> v{};
        if (!graphics::rlgr::decode(graphics::rlgr::RLGR1, *data[c], v))
            throw std::runtime_error("tile data does not decode");
        graphics::decode_ll3_differential(std::span{v}.subspan(4032, 64));
        std::array<std::int16_t, 4096> coarse{};
        std::vector<int> srl;
        BitWriter raw;
        for (std::size_t i = 0; i < 4032; ++i) {
            const int m = std::abs(int{v[i]});
            coarse[i] = static_cast<std::int16_t>(v[i] < 0 ? -(m >> 2) : m >> 2);
            if (coarse[i] != 0)
                raw.bits(static_cast<std::uint32_t>(m & 3), 2);
            else
                srl.push_back(v[i]);
        }
        for (std::size_t i = 4032; i < 4096; ++i) {
            coarse[i] = static_cast<std::int16_t>(v[i] >> 2);
            raw.bits(static_cast<std::uint32_t>(v[i] & 3), 2);
        }
        for (std::size_t i = 4095; i > 4032; --i)
            coarse[i] = static_cast<std::int16_t>(coarse[i] - coarse[i - 1]);
        s.first[c] = rlgr1_encode(coarse.data());
        s.upgrade[2 * c] = srl_encode(srl, 2);
        s.upgrade[2 * c + 1] = raw.take();
    }
    return s;
}

}  // namespace tessel::testing
