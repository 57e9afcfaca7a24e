// The colour converters: fixed vectors, the scalar rules as an oracle, every vector variant of
// this machine compared byte for byte, and the length refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "rdp/simd/convert.hpp"

namespace tolvarin::rdp::simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Plane = std::array<std::int16_t, kTileCoefficients>;

// The documented rule, one pixel at a time.
std::array<std::uint8_t, 4> reference_pixel(int y, int cb, int cr) {
    const int base = y * 2048 + 8'388'608;
    const auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    return {clamp((base + 2872 * cr) >> 16), clamp((base - 704 * cb - 1463 * cr) >> 16),
            clamp((base + 3625 * cb) >> 16), 255};
}

Bytes reference_tile(const Plane& y, const Plane& cb, const Plane& cr) {
    Bytes out;
    for (std::size_t i = 0; i < kTileCoefficients; ++i) {
        const auto px = reference_pixel(y[i], cb[i], cr[i]);
        out.insert(out.end(), px.begin(), px.end());
    }
    return out;
}

// Restores detection after each test that narrows the feature set.
class SimdTest : public ::testing::Test {
  protected:
    void TearDown() override { override_cpu_features_for_testing(std::nullopt); }

    // Every feature set this processor can run, from the baseline up.
    static std::vector<CpuFeatures> runnable_sets() {
        const CpuFeatures cpu = detected_cpu_features();
        std::vector<CpuFeatures> sets{CpuFeatures{}};
        if (cpu.ssse3) sets.push_back({.ssse3 = true});
        if (cpu.sse41) sets.push_back({.sse41 = true, .ssse3 = cpu.ssse3});
        if (cpu.avx2) sets.push_back(cpu);
        return sets;
    }
};

TEST_F(SimdTest, ThisMachineRunsEveryVariant) {
    // The comparisons below prove nothing unless all variants really run here.
    const CpuFeatures cpu = detected_cpu_features();
    EXPECT_TRUE(cpu.avx2);
    EXPECT_TRUE(cpu.sse41);
    EXPECT_TRUE(cpu.ssse3);
}

TEST_F(SimdTest, OverrideOnlyNarrowsTheDetectedSet) {
    override_cpu_features_for_testing(CpuFeatures{.sse41 = true});
    EXPECT_EQ(active_cpu_features(), (CpuFeatures{.sse41 = detected_cpu_features().sse41}));
    override_cpu_features_for_testing(std::nullopt);
    EXPECT_EQ(active_cpu_features(), detected_cpu_features());
}

TEST_F(SimdTest, UniformTilesGiveTheDocumentedPixels) {
    struct Case {
        int y, cb, cr;
        std::array<std::uint8_t, 4> rgba;
    };
    const Case cases[] = {
        {0, 0, 0, {128, 128, 128, 255}},  {4064, 0, 0, {255, 255, 255, 255}},
        {-4096, 0, 0, {0, 0, 0, 255}},    {0, 0, 4000, {255, 38, 128, 255}},
        {-1, 0, 0, {127, 127, 127, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "y=" << c.y << " cb=" << c.cb << " cr=" << c.cr);
        Plane y, cb, cr;
        y.fill(static_cast<std::int16_t>(c.y));
        cb.fill(static_cast<std::int16_t>(c.cb));
        cr.fill(static_cast<std::int16_t>(c.cr));
        for (const auto variant : {TileVariant::Sse2, TileVariant::Sse41, TileVariant::Avx2}) {
            SCOPED_TRACE(static_cast<int>(variant));
            Bytes out(kTileRgbaBytes, 0);
            ycbcr_tile_to_rgba_with(variant, y, cb, cr, out);
            for (std::size_t i = 0; i < kTileCoefficients; i += 1021) {
                ASSERT_EQ(0, std::memcmp(out.data() + 4 * i, c.rgba.data(), 4)) << "pixel " << i;
            }
        }
    }
}

TEST_F(SimdTest, EveryTileVariantMatchesTheScalarRule) {
    std::mt19937 rng(7);
    // Full 16-bit range (mostly clamped) and the range a real wavelet leaves.
    for (const int spread : {32767, 5000}) {
        SCOPED_TRACE(spread);
        std::uniform_int_distribution<int> dist(-spread - 1, spread);
        Plane y, cb, cr;
        for (auto* plane : {&y, &cb, &cr}) {
            std::generate(plane->begin(), plane->end(),
                          [&] { return static_cast<std::int16_t>(dist(rng)); });
        }
        const Bytes want = reference_tile(y, cb, cr);
        for (const auto variant : {TileVariant::Sse2, TileVariant::Sse41, TileVariant::Avx2}) {
            SCOPED_TRACE(static_cast<int>(variant));
            Bytes out(kTileRgbaBytes + 8, 0xEE);
            ycbcr_tile_to_rgba_with(variant, y, cb, cr, out);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
            // Exactly 16,384 bytes written.
            EXPECT_EQ(out[kTileRgbaBytes], 0xEE);
        }
        // The dispatching entry point under each runnable feature set.
        for (const auto& set : runnable_sets()) {
            override_cpu_features_for_testing(set);
            Bytes out(kTileRgbaBytes, 0);
            ycbcr_tile_to_rgba(y, cb, cr, out);
            EXPECT_EQ(out, want);
        }
    }
}

TEST_F(SimdTest, ShortTileOutputEndsTheProcess) {
    Plane zero{};
    Bytes out(100);
    EXPECT_DEATH(ycbcr_tile_to_rgba(zero, zero, zero, out), "rgba slice too short: got 100");
}

struct PackedFormat {
    const char* name;
    std::size_t stride;
    std::expected<void, PackedLengthError> (*convert)(std::span<const std::uint8_t>,
                                                      std::vector<std::uint8_t>&);
    const char* refusal;
};

const PackedFormat kPackedFormats[] = {
    {"bgrx", 4, bgrx_to_rgba, "bgrx buffer length must be a multiple of 4"},
    {"bgr24", 3, bgr24_to_rgba, "bgr24 buffer length must be a multiple of 3"},
    {"rgb24", 3, rgb24_to_rgba, "rgb24 buffer length must be a multiple of 3"},
    {"rgb16", 2, rgb16_to_rgba, "rgb16 buffer length must be even"},
    {"rgb15", 2, rgb15_to_rgba, "rgb15 buffer length must be even"},
};

// One pixel by the documented rules.
std::array<std::uint8_t, 4> reference_packed(std::string_view name, const std::uint8_t* in) {
    const unsigned p = in[0] | (in[1] << 8);
    const auto w5 = [](unsigned v) { return static_cast<std::uint8_t>((v << 3) | (v >> 2)); };
    if (name == "bgrx" || name == "bgr24") return {in[2], in[1], in[0], 255};
    if (name == "rgb24") return {in[0], in[1], in[2], 255};
    if (name == "rgb16") {
        const unsigned g = (p >> 5) & 63;
        return {w5(p >> 11), static_cast<std::uint8_t>((g << 2) | (g >> 4)), w5(p & 31), 255};
    }
    return {w5((p >> 10) & 31), w5((p >> 5) & 31), w5(p & 31), 255};
}

TEST_F(SimdTest, PackedConvertersAppendTheRulePixelsUnderEveryFeatureSet) {
    std::mt19937 rng(11);
    Bytes input(40 * 4);
    std::generate(input.begin(), input.end(), [&] { return static_cast<std::uint8_t>(rng()); });
    for (const auto& format : kPackedFormats) {
        // Every pixel count up to 40 walks each vector step and each tail.
        for (std::size_t pixels = 0; pixels <= 40; ++pixels) {
            SCOPED_TRACE(testing::Message() << format.name << " pixels=" << pixels);
            const std::span<const std::uint8_t> in(input.data(), pixels * format.stride);
            Bytes want = {9, 8, 7};
            for (std::size_t i = 0; i < pixels; ++i) {
                const auto px = reference_packed(format.name, in.data() + i * format.stride);
                want.insert(want.end(), px.begin(), px.end());
            }
            for (const auto& set : runnable_sets()) {
                override_cpu_features_for_testing(set);
                Bytes out = {9, 8, 7};
                ASSERT_TRUE(format.convert(in, out));
                ASSERT_EQ(out, want) << "ssse3=" << set.ssse3;
            }
        }
    }
}

TEST_F(SimdTest, PackedFixedVectors) {
    struct Case {
        const PackedFormat* format;
        Bytes in;
        Bytes want;
    };
    const Case cases[] = {
        {&kPackedFormats[0],
         {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0},
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}},
        {&kPackedFormats[3], {0x00, 0xF8}, {255, 0, 0, 255}},
        {&kPackedFormats[3], {0xE0, 0x07}, {0, 255, 0, 255}},
        {&kPackedFormats[3], {0x1F, 0x00}, {0, 0, 255, 255}},
        {&kPackedFormats[4], {0xFF, 0x7F}, {255, 255, 255, 255}},
        {&kPackedFormats[4], {0x00, 0x80}, {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format->name);
        Bytes out;
        ASSERT_TRUE(c.format->convert(c.in, out));
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(SimdTest, BadLengthsAreRefusedAndAppendNothing) {
    const Bytes input(15, 1);
    for (const auto& format : kPackedFormats) {
        for (std::size_t len = 1; len < format.stride; ++len) {
            SCOPED_TRACE(testing::Message() << format.name << " len=" << (format.stride * 4 + len));
            Bytes out = {1, 2};
            const auto result =
                format.convert(std::span(input.data(), format.stride * 3 + len), out);
            ASSERT_FALSE(result);
            EXPECT_EQ(to_string(result.error()), format.refusal);
            EXPECT_EQ(out, (Bytes{1, 2}));
        }
    }
}

}  // namespace
}  // namespace tolvarin::rdp::simd
