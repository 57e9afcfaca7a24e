// Test helpers: byte fixtures written as hex text, and deterministic mutation of fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex_text.hpp"
#include "tessel/core/cursor.hpp"

namespace tessel::pdu::testing {

// "03 00 00 0c" (blanks, newlines and "|" ignored) to bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    return tolvarin::testing::from_hex(text);
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                        const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs `decode` on every strict prefix of `bytes` and requires an error each time (and no
// crash); then flips every bit and requires that decoding returns (either way).
template <class F>
void expect_truncations_fail_and_flips_survive(const std::vector<std::uint8_t>& bytes, F decode) {
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        core::ReadCursor c{cut};
        EXPECT_FALSE(decode(c).has_value()) << "prefix of " << n << " bytes decoded";
    }
    std::vector<std::uint8_t> flipped = bytes;
    for (std::size_t i = 0; i < flipped.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
            core::ReadCursor c{flipped};
            (void)decode(c);
            flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
        }
    }
}

}  // namespace tessel::pdu::testing
