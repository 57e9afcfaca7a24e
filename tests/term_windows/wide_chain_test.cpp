// The chained UTF-16LE encoder: units in order, low byte first, surrogate pairs, the chained
// prefix and suffix, and text that is not UTF-8.
#include "pure/wide_chain.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tolvarin::util::wide_chain_next;
using tolvarin::util::WideChain;

std::vector<std::uint8_t> drain(WideChain chain) {
    std::vector<std::uint8_t> out;
    while (auto b = wide_chain_next(chain)) out.push_back(*b);
    // Spent stays spent.
    EXPECT_FALSE(wide_chain_next(chain).has_value());
    return out;
}

TEST(WideChain, EncodesTextAsLittleEndianUnits) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"ascii", "Ab", {0x41, 0, 0x62, 0}},
        {"two-byte", "\xC3\xA9", {0xE9, 0x00}},
        {"three-byte", "\xE2\x82\xAC", {0xAC, 0x20}},
        {"surrogate pair, high first", "\xF0\x9D\x84\x9E", {0x34, 0xD8, 0x1E, 0xDD}},
        {"last scalar", "\xF4\x8F\xBF\xBF", {0xFF, 0xDB, 0xFF, 0xDF}},
        {"embedded NUL", std::string("a\0b", 3), {0x61, 0, 0, 0, 0x62, 0}},
        {"mixed",
         "h\xC3\xA9llo \xF0\x9D\x84\x9E",
         {0x68, 0, 0xE9, 0, 0x6C, 0, 0x6C, 0, 0x6F, 0, 0x20, 0, 0x34, 0xD8, 0x1E, 0xDD}},
        // Not UTF-8: one U+FFFD per maximal bad part.
        {"stray continuation", "\x80x", {0xFD, 0xFF, 0x78, 0}},
        {"truncated three-byte", "\xE2\x82", {0xFD, 0xFF}},
        {"truncated then ascii", "\xE2\x82x", {0xFD, 0xFF, 0x78, 0}},
        {"overlong", "\xC0\xAF", {0xFD, 0xFF, 0xFD, 0xFF}},
        {"encoded surrogate", "\xED\xA0\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drain(WideChain{.text = c.text}), c.bytes);
    }
}

TEST(WideChain, ChainsPrefixAndSuffixAroundTheText) {
    const std::array<std::uint16_t, 2> prefix{0xFEFF, 0x0022};
    const std::array<std::uint16_t, 1> suffix{0x0000};
    EXPECT_EQ(drain(WideChain{.prefix = prefix, .text = "\xF0\x9D\x84\x9E", .suffix = suffix}),
              (std::vector<std::uint8_t>{0xFF, 0xFE, 0x22, 0, 0x34, 0xD8, 0x1E, 0xDD, 0, 0}));
    EXPECT_EQ(drain(WideChain{.prefix = prefix, .suffix = suffix}),
              (std::vector<std::uint8_t>{0xFF, 0xFE, 0x22, 0, 0, 0}));
}

}  // namespace
