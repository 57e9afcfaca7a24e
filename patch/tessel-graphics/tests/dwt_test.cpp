// Tile stages after entropy decoding: LL3 differences, dequantisation and both inverse
// wavelets, including their different halving.
#include "tessel/graphics/dwt.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tessel/graphics/dwt_extrapolate.hpp"

namespace tessel::graphics {
namespace {

TEST(TileStages, Ll3DifferencesAreARunningSum) {
    std::vector<std::int16_t> v{5, -2, 0, 1, 32'767, 1};
    decode_ll3_differential(v);
    EXPECT_EQ(v, (std::vector<std::int16_t>{5, 3, 3, 4, -32'765, -32'764}));  // 16-bit wrap
}

TEST(TileStages, DequantisationShiftsEachBandByItsValue) {
    std::array<std::int16_t, 4096> c{};
    c.fill(1);
    QuantValues q{15, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    rfx_dequantize(c, q);
    EXPECT_EQ(c[4032], 16'384);  // LL3 <- q0 = 15
    EXPECT_EQ(c[3904], 1);       // LH3 <- q1 = 0
    EXPECT_EQ(c[3840], 1);       // HL3 <- q2 = 1
    EXPECT_EQ(c[3968], 2);       // HH3 <- q3 = 2
    EXPECT_EQ(c[3328], 4);       // LH2 <- q4
    EXPECT_EQ(c[3072], 8);       // HL2 <- q5
    EXPECT_EQ(c[3584], 16);      // HH2 <- q6
    EXPECT_EQ(c[1024], 32);      // LH1 <- q7
    EXPECT_EQ(c[0], 64);         // HL1 <- q8
    EXPECT_EQ(c[2048], 128);     // HH1 <- q9
}

TEST(TileStages, ClassicLevelHalvesTowardMinusInfinityAndStaysInItsArea) {
    // n = 2: HL row 0 = (-2, -2), everything else 0; (-2 - 2 + 1) >> 1 is -2.
    std::vector<std::int16_t> area(20, 77);
    std::fill_n(area.begin(), 16, std::int16_t{0});
    area[0] = area[1] = -2;
    std::vector<std::int16_t> temp(16);
    dwt::inverse_2d(std::span{area}.first(16), temp, 2);
    EXPECT_EQ(std::vector<std::int16_t>(area.begin(), area.begin() + 16),
              (std::vector<std::int16_t>{2, -2, 2, -2, 1, -1, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(area[16], 77);
}

TEST(TileStages, ExtrapolatingLevelHalvesTowardZero) {
    // (nLow, nHigh) = (2, 1): LL row 0 = (0, -3); (0 + -3) / 2 is -1.
    std::vector<std::int16_t> area(9, 0);
    area[6] = -3;  // LL starts at nHigh · (nHigh + 2 · nLow) = 5
    std::vector<std::int16_t> temp(9);
    dwt_extrapolate::inverse_2d(area, temp, 2, 1);
    EXPECT_EQ(area, (std::vector<std::int16_t>{0, -1, -3, 0, 0, -1, 0, 0, 0}));
}

TEST(TileStages, ConstantLowBandsGiveAConstantTile) {
    std::array<std::int16_t, 4096> temp{};
    std::array<std::int16_t, 4096> classic{};
    std::fill(classic.begin() + 4032, classic.end(), std::int16_t{100});
    dwt::inverse_tile(classic, temp);
    EXPECT_TRUE(
        std::all_of(classic.begin(), classic.end(), [](std::int16_t v) { return v == 100; }));

    std::array<std::int16_t, 4096> reduced{};
    std::fill(reduced.begin() + 4015, reduced.end(), std::int16_t{50});
    temp.fill(0);
    dwt_extrapolate::inverse_tile(reduced, temp);
    EXPECT_TRUE(
        std::all_of(reduced.begin(), reduced.end(), [](std::int16_t v) { return v == 50; }));
}

// The vector forms against the one-value-at-a-time rules, on values spread over the whole 16-bit
// range (where the wrapping and the rounding of odd sums show) and on values near the extremes.
TEST(TileStages, VectorFormsEqualTheScalarRulesBitForBit) {
    std::mt19937 rng{21};
    const auto fill = [&](std::span<std::int16_t> v, int spread) {
        for (auto& x : v) {
            const auto r = static_cast<std::int32_t>(rng() % 65'536) - 32'768;
            x = spread == 0 ? static_cast<std::int16_t>(r)
                : spread == 1
                    ? static_cast<std::int16_t>(r % 64)
                    : static_cast<std::int16_t>(r < 0 ? -32'768 + (r & 3) : 32'767 - (r & 3));
        }
    };
    for (int spread = 0; spread < 3; ++spread) {
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(testing::Message() << "spread " << spread << ", round " << round);
            for (const std::size_t n : {8u, 16u, 32u}) {
                SCOPED_TRACE(testing::Message() << "n " << n);
                std::vector<std::int16_t> a(4 * n * n + 8), t1(4096), t2(4096);
                fill(a, spread);
                auto b = a;
                dwt::inverse_2d(std::span{a}.first(4 * n * n), t1, n);
                dwt::inverse_2d_scalar(std::span{b}.first(4 * n * n), t2, n);
                ASSERT_EQ(a, b);
            }
            std::array<std::int16_t, 4096> c{}, t{};
            fill(c, spread);
            auto d = c;
            QuantValues q{};
            for (auto& v : q) v = static_cast<std::uint8_t>(rng() % 16);
            rfx_dequantize(c, q);
            rfx_dequantize_scalar(d, q);
            ASSERT_EQ(c, d);
            auto e = c;
            dwt::inverse_tile(c, t);
            dwt::inverse_2d_scalar(std::span{e}.subspan(3840), t, 8);
            dwt::inverse_2d_scalar(std::span{e}.subspan(3072), t, 16);
            dwt::inverse_2d_scalar(std::span{e}, t, 32);
            ASSERT_EQ(c, e);
        }
    }
}

}  // namespace
}  // namespace tessel::graphics
