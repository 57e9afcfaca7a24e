#include "rdp/rdpsnd/converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "rdp/rdpsnd/output_fill.hpp"
#include "rdp/rdpsnd/sample_ring.hpp"

namespace tolvarin::rdp::rdpsnd {
namespace {

std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    for (auto s : samples) {
        out.push_back(static_cast<std::uint8_t>(s));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    return out;
}

// 22,050 Hz stereo into 48,000 Hz stereo, fed in blocks that split frames anywhere: output
// frame k lies between input frames floor(k R / W) and the next at (k R mod W) / W, with the
// phase running on across blocks.
TEST(RdpsndConverter, ResamplesWithContinuousPhase) {
    constexpr std::size_t frames = 3000;
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        samples.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
        samples.push_back(static_cast<std::int16_t>(10000 - (i * 53) % 20000));
    }
    const auto bytes = pcm16(samples);
    Converter conv{{2, 16, 22050, 48000, 2}};
    std::vector<float> out;
    const std::size_t steps[] = {1, 3, 7, 1001, 2, 4096, 5};
    for (std::size_t pos = 0, i = 0; pos < bytes.size(); ++i) {
        const std::size_t n = std::min(steps[i % std::size(steps)], bytes.size() - pos);
        auto got = conv.convert({bytes.data() + pos, n});
        out.insert(out.end(), got.begin(), got.end());
        pos += n;
    }
    // Every output frame whose second input frame has arrived, and no more.
    std::size_t expected_frames = 0;
    while ((expected_frames * 22050) / 48000 + 1 < frames) ++expected_frames;
    ASSERT_EQ(out.size(), expected_frames * 2);
    for (std::size_t k = 0; k < expected_frames; ++k) {
        const std::size_t i = (k * 22050) / 48000;
        const float frac = static_cast<float>(static_cast<double>((k * 22050) % 48000) / 48000.0);
        for (std::size_t c = 0; c < 2; ++c) {
            const float a = samples[2 * i + c] / 32768.0f;
            const float b = samples[2 * (i + 1) + c] / 32768.0f;
            ASSERT_NEAR(out[2 * k + c], a + (b - a) * frac, 1e-6) << "frame " << k;
        }
    }
}

TEST(RdpsndConverter, ChannelMappingAndSampleDecoding) {
    struct Case {
        const char* name;
        ConverterFormat format;
        std::vector<std::uint8_t> bytes;  // two input frames at equal rates: one output frame
        std::vector<float> first_frame;
    };
    const std::vector<Case> cases = {
        {"mono into stereo", {1, 16, 8000, 8000, 2}, pcm16({16384, 0}), {0.5f, 0.5f}},
        {"stereo into mono", {2, 16, 8000, 8000, 1}, pcm16({16384, -32768, 0, 0}), {-0.25f}},
        {"mono into mono", {1, 16, 8000, 8000, 1}, pcm16({-16384, 0}), {-0.5f}},
        {"stereo into stereo, 8-bit", {2, 8, 8000, 8000, 2}, {192, 0, 128, 128}, {0.5f, -1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Converter conv{c.format};
        auto out = conv.convert(c.bytes);
        ASSERT_EQ(out.size(), c.first_frame.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.first_frame[i]);
    }
}

TEST(RdpsndOutput, DeviceSampleConversion) {
    struct Case {
        float in;
        std::int16_t i16;
        std::uint8_t u8;
    };
    for (const Case c : {Case{1.0f, 32767, 255}, Case{-1.0f, -32768, 0}, Case{0.0f, 0, 128},
                         Case{2.5f, 32767, 255}, Case{-7.0f, -32768, 0}, Case{0.5f, 16384, 192},
                         Case{-0.00001f, 0, 127}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_i16(c.in), c.i16);
        EXPECT_EQ(to_u8(c.in), c.u8);
    }
}

// A short ring plays silence for what it lacks, in each device format; an overfull ring drops
// what does not fit.
TEST(RdpsndOutput, RingShortfallIsSilenceAndOverflowIsDropped) {
    SampleRing ring{4};
    const std::vector<float> six{0.5f, -0.5f, 1.0f, -1.0f, 0.25f, 0.25f};
    EXPECT_EQ(ring.push(six), 4u);
    std::vector<float> f(6, 9.0f);
    fill_f32(ring, f);
    EXPECT_EQ(f, (std::vector<float>{0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 0.0f}));

    IntegerFill fill{1, 1};  // a scratch of two samples
    EXPECT_EQ(ring.push(six), 4u);
    std::vector<std::int16_t> i16(3, 7);
    fill.fill(ring, i16);
    EXPECT_EQ(i16, (std::vector<std::int16_t>{16384, -16384, 0}));  // beyond the scratch: silence
    std::vector<std::uint8_t> u8(4, 7);
    fill.fill(ring, u8);
    EXPECT_EQ(u8, (std::vector<std::uint8_t>{255, 0, 128, 128}));
    std::vector<std::uint8_t> empty(2, 7);
    fill.fill(ring, empty);
    EXPECT_EQ(empty, (std::vector<std::uint8_t>{128, 128}));
}

}  // namespace
}  // namespace tolvarin::rdp::rdpsnd
