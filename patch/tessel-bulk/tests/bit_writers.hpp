// Bit writers for building compressed test streams by hand: MSB-first (MPPC) and
// LSB-first (NCRUSH), with the canonical NCRUSH codes taken from the code lengths.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tessel::bulk::testing {

class MsbWriter {
  public:
    MsbWriter& put(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) push((value >> i) & 1u);
        return *this;
    }
    MsbWriter& bits(const char* text) {
        for (; *text; ++text) {
            if (*text == '0' || *text == '1') push(*text == '1');
        }
        return *this;
    }
    [[nodiscard]] std::vector<std::uint8_t> bytes() const { return out_; }

  private:
    void push(bool b) {
        if (n_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
        ++n_;
    }
    std::vector<std::uint8_t> out_;
    std::size_t n_ = 0;
};

class LsbWriter {
  public:
    // `value`'s low bit goes first.
    LsbWriter& put(std::uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i) push((value >> i) & 1u);
        return *this;
    }
    // A Huffman code, written first bit first.
    LsbWriter& code(std::uint32_t code, unsigned n) {
        for (unsigned i = n; i-- > 0;) push((code >> i) & 1u);
        return *this;
    }
    [[nodiscard]] std::vector<std::uint8_t> bytes(std::size_t min_size = 4) const {
        auto out = out_;
        if (out.size() < min_size) out.resize(min_size, 0);
        return out;
    }

  private:
    void push(bool b) {
        if (n_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<std::uint8_t>(1u << (n_ % 8));
        ++n_;
    }
    std::vector<std::uint8_t> out_;
    std::size_t n_ = 0;
};

// Canonical codes (MSB-first values) of a code-length table.
template <std::size_t N>
std::array<std::uint32_t, N> canonical_codes(const std::array<std::uint8_t, N>& lengths) {
    std::array<std::uint32_t, N> codes{};
    for (unsigned len = 1, code = 0; len <= 16; ++len) {
        for (std::size_t sym = 0; sym < N; ++sym) {
            if (lengths[sym] == len) codes[sym] = code++;
        }
        code <<= 1;
    }
    return codes;
}

}  // namespace tessel::bulk::testing
