// RLGR decoding: empty and truncated streams, both modes, and the 16-bit bounds of magnitudes
// and samples.
#include "tessel/graphics/rlgr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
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

// The first, bit-at-a-time form of the decoder, kept as the reference the faster reader must
// equal on every stream.
namespace reference {

class RefBits {
  public:
    explicit RefBits(std::span<const std::uint8_t> d) : d_(d), total_(d.size() * 8) {}
    [[nodiscard]] std::size_t left() const noexcept { return total_ - pos_; }
    std::uint32_t bit() noexcept { return static_cast<std::uint32_t>(read(1)); }
    // n <= 64, n <= left().
    std::uint64_t read(std::size_t n) noexcept {
        std::uint64_t v = 0;
        while (n > 0) {
            const std::size_t take = std::min<std::size_t>(n, 32);
            v = (v << take) | (peek32() >> (32 - take));
            pos_ += take;
            n -= take;
        }
        return v;
    }
    // Counts `value` bits up to the next other bit, which is consumed; false when the stream
    // ends first.
    bool count_until_not(std::uint32_t value, std::uint64_t& count) noexcept {
        count = 0;
        while (pos_ < total_) {
            std::uint32_t w = peek32();
            if (value) w = ~w;
            // Bits past the end read as 0 (or 1 when counting ones): limit to what is left.
            const std::size_t avail = std::min<std::size_t>(32, total_ - pos_);
            const std::size_t run = w == 0 ? 32 : static_cast<std::size_t>(std::countl_zero(w));
            if (run < avail) {
                count += run;
                pos_ += run + 1;
                return true;
            }
            count += avail;
            pos_ += avail;
        }
        return false;
    }

  private:
    // The 32 bits from the position, MSB first; bits past the end are 0.
    [[nodiscard]] std::uint32_t peek32() const noexcept {
        const std::size_t byte = pos_ >> 3;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            v = (v << 8) | (byte + i < d_.size() ? d_[byte + i] : 0u);
        }
        return static_cast<std::uint32_t>(v >> (8 - (pos_ & 7)));
    }

    std::span<const std::uint8_t> d_;
    std::size_t total_;
    std::size_t pos_ = 0;
};

void adjust(int& param, int delta, int& derived) {
    param = std::clamp(param + delta, 0, 80);
    derived = param >> 3;
}

// Golomb-Rice code with kr; false when the stream stops inside it.
bool golomb_rice(RefBits& in, int& kr, int& krp, std::uint64_t& code) {
    std::uint64_t vk = 0;
    if (!in.count_until_not(1, vk)) return false;
    if (in.left() < static_cast<std::size_t>(kr)) return false;
    const std::uint64_t rem = in.read(static_cast<std::size_t>(kr));
    code = (vk << kr) + rem;
    if (vk == 0) {
        adjust(krp, -2, kr);
    } else if (vk > 1) {
        adjust(krp, static_cast<int>(std::min<std::uint64_t>(vk, 1000)), kr);
    }
    return true;
}

std::expected<std::int16_t, RfxDecodeError> sample(std::uint64_t v, std::string_view even_text,
                                                   std::string_view odd_text) {
    if (v % 2 == 0) {
        if (v > 65'534)
            return std::unexpected(RfxDecodeError::invalid_integral_conversion(even_text));
        return static_cast<std::int16_t>(v >> 1);
    }
    if (v + 1 > 65'534)
        return std::unexpected(RfxDecodeError::invalid_integral_conversion(odd_text));
    return static_cast<std::int16_t>(-static_cast<std::int32_t>((v + 1) >> 1));
}

std::expected<void, RfxDecodeError> reference_decode(std::uint16_t mode,
                                                     std::span<const std::uint8_t> input,
                                                     std::span<std::int16_t> output) {
    if (input.empty()) return std::unexpected(RfxDecodeError::empty_tile());
    if (output.empty()) return {};
    RefBits in{input};
    int k = 1, kp = 8, kr = 1, krp = 8;
    std::size_t out = 0;
    const std::size_t n = output.size();
    const bool rlgr1 = mode == RLGR1;

    while (in.left() > 0 && out < n) {
        if (k != 0) {
            std::uint64_t run = 0;
            bool ended = false;
            for (;;) {
                if (in.left() == 0) {
                    ended = true;
                    break;
                }
                if (in.bit() == 1) break;
                run += std::uint64_t{1} << k;
                adjust(kp, 4, k);
            }
            if (ended || in.left() < static_cast<std::size_t>(k)) break;
            run += in.read(static_cast<std::size_t>(k));
            if (in.left() < 1) break;
            const bool negative = in.bit() == 1;
            std::uint64_t code = 0;
            if (!golomb_rice(in, kr, krp, code)) break;
            adjust(kp, -6, k);
            const std::uint64_t magnitude = code + 1;
            if (magnitude > 32'767) {
                return std::unexpected(
                    RfxDecodeError::invalid_integral_conversion("code remainder + 1"));
            }
            const std::size_t zeros =
                static_cast<std::size_t>(std::min<std::uint64_t>(run, n - out));
            std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(out), zeros, std::int16_t{0});
            out += zeros;
            if (out == n) return {};
            const auto m = static_cast<std::int16_t>(magnitude);
            output[out++] = negative ? static_cast<std::int16_t>(-m) : m;
            continue;
        }

        std::uint64_t code = 0;
        if (!golomb_rice(in, kr, krp, code)) break;
        if (rlgr1) {
            if (code == 0) {
                output[out++] = 0;
                adjust(kp, 3, k);
            } else {
                adjust(kp, -3, k);
                auto s = sample(code, "code remainder >> 1", "(code remainder + 1) >> 1");
                if (!s) return std::unexpected(s.error());
                output[out++] = *s;
            }
            continue;
        }
        std::uint64_t val1 = 0, val2 = 0;
        if (code != 0) {
            const auto bits = static_cast<std::size_t>(std::bit_width(code));
            if (in.left() < bits) break;
            val1 = in.read(bits);
            val2 = code - val1;  // may wrap when val1 > code; the bound check below refuses it
        }
        if (val1 != 0 && val2 != 0) {
            adjust(kp, -6, k);
        } else if (val1 == 0 && val2 == 0) {
            adjust(kp, 6, k);
        }
        auto s1 = sample(val1, "val >> 1", "(val + 1) >> 1");
        if (!s1) return std::unexpected(s1.error());
        output[out++] = *s1;
        auto s2 = sample(val2, "val >> 1", "(val + 1) >> 1");
        if (!s2) return std::unexpected(s2.error());
        if (out == n) return {};
        output[out++] = *s2;
    }
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(out), output.end(), std::int16_t{0});
    return {};
}

}  // namespace reference

// Random streams of several densities (long zero runs, short codes, dense ones that overflow)
// against the reference: same result, same error text, same output values.
TEST(Rlgr, FastReaderEqualsTheBitAtATimeReference) {
    std::mt19937 rng{5};
    const std::uint8_t masks[] = {0xFF, 0x9B, 0x13, 0x01, 0xFE, 0x80};
    for (const std::uint16_t mode : {RLGR1, RLGR3}) {
        for (const std::uint8_t mask : masks) {
            for (int round = 0; round < 60; ++round) {
                SCOPED_TRACE(::testing::Message()
                             << "mode " << mode << ", mask " << int{mask} << ", round " << round);
                std::vector<std::uint8_t> in(1 + rng() % 2'000);
                for (auto& b : in) b = static_cast<std::uint8_t>(rng() & mask);
                const std::size_t sizes[] = {4096, 1 + rng() % 64};
                for (const std::size_t n : sizes) {
                    std::vector<std::int16_t> fast(n, 9), slow(n, 9);
                    auto f = decode(mode, in, fast);
                    auto s = reference::reference_decode(mode, in, slow);
                    ASSERT_EQ(f.has_value(), s.has_value());
                    if (!f) {
                        EXPECT_EQ(f.error().to_string(), s.error().to_string());
                    }
                    ASSERT_EQ(fast, slow);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tessel::graphics::rlgr
