// RLGR decoding: empty and truncated streams, both modes, and the 16-bit bounds of magnitudes
// and samples.
#include "tessel/graphics/rlgr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::graphics::rlgr {
namespace {

class Bits {
  public:
    Bits& put(std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) push((v >> i) & 1u);
        return *this;
    }
    Bits& ones(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) push(true);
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

// Run-length mode at the start (k = 1, kr = 1): a 1 bit (no zeros), one run bit, a sign bit,
// then a Golomb-Rice code of kr = 1 (vk ones, a 0, one remainder bit).
Bits& first_value(Bits& b, std::uint64_t code) {
    b.put(1, 1).put(0, 1).put(0, 1);
    b.ones(code >> 1).put(0, 1).put(code & 1, 1);
    return b;
}

TEST(Rlgr, EmptyInputIsAnErrorAndShortStreamsZeroFill) {
    std::vector<std::int16_t> out(4096, 7);
    auto empty = decode(RLGR1, {}, out);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "the input tile is empty");

    const std::vector<std::uint8_t> zero{0x00};
    ASSERT_TRUE(decode(RLGR1, zero, out));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t v) { return v == 0; }));
}

TEST(Rlgr, RunLengthMagnitudeBound) {
    std::vector<std::int16_t> out(4);
    Bits ok;
    first_value(ok, 32'766);  // magnitude 32,767
    ASSERT_TRUE(decode(RLGR1, ok.bytes(), out));
    EXPECT_EQ(out[0], 32'767);
    Bits bad;
    first_value(bad, 32'767);
    auto r = decode(RLGR1, bad.bytes(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid `code remainder + 1`: out of range integral type conversion");
}

TEST(Rlgr, GolombRiceSamplesAndTheirBounds) {
    // After the first value k = 0 and kr = 0, so the next code is just a count of ones.
    struct Case {
        std::uint64_t code;
        std::int32_t sample;  // or the failing expression
        const char* error;
    };
    const Case cases[] = {
        {0, 0, nullptr},
        {1, -1, nullptr},
        {4, 2, nullptr},
        {65'534, 32'767, nullptr},
        {65'533, -32'767, nullptr},
        {65'535, 0, "(code remainder + 1) >> 1"},
        {65'536, 0, "code remainder >> 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Bits b;
        first_value(b, 0);
        b.ones(c.code).put(0, 1);
        std::vector<std::int16_t> out(2, 9);
        auto r = decode(RLGR1, b.bytes(), out);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().expression(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(out[0], 1);
            EXPECT_EQ(out[1], c.sample);
        }
    }
}

TEST(Rlgr, Rlgr3SplitsACodeIntoTwoValues) {
    // Code 3 (kr = 0: three ones and a zero) has two bits: val1 = 1 (sample -1), val2 = 2 (1).
    Bits b;
    first_value(b, 0);
    b.ones(3).put(0, 1).put(0b01, 2);
    std::vector<std::int16_t> three(3, 9);
    ASSERT_TRUE(decode(RLGR3, b.bytes(), three));
    EXPECT_EQ(three, (std::vector<std::int16_t>{1, -1, 1}));
    // One slot left for two values: only the first is written.
    std::vector<std::int16_t> two(2, 9);
    ASSERT_TRUE(decode(RLGR3, b.bytes(), two));
    EXPECT_EQ(two, (std::vector<std::int16_t>{1, -1}));
    // The same bits in RLGR1 are a single code of 3 (sample -2).
    std::vector<std::int16_t> one(2, 9);
    ASSERT_TRUE(decode(RLGR1, b.bytes(), one));
    EXPECT_EQ(one[1], -2);
}

TEST(Rlgr, ZeroRunsFillTheOutputAndRaiseK) {
    // Three zero bits in run mode add 2 (k 1), 2 (kp 12 -> 16, k 2), 4: a run of 8; the
    // terminating 1, k = 2 run bits (+1), the sign and a code of 1 give nine zeros and -2.
    Bits b;
    b.put(0b000, 3).put(1, 1).put(0b01, 2).put(1, 1).put(0, 1).put(1, 1);
    std::vector<std::int16_t> out(10, 9);
    ASSERT_TRUE(decode(RLGR1, b.bytes(), out));
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, -2}));
    // A shorter output is filled by the run; the pending value is dropped.
    std::vector<std::int16_t> short_out(5, 9);
    ASSERT_TRUE(decode(RLGR1, b.bytes(), short_out));
    EXPECT_EQ(short_out, std::vector<std::int16_t>(5, 0));
}

}  // namespace
}  // namespace tessel::graphics::rlgr
