// Sound played through the channel processor and the session's handler into a real
// PulseAudio server, recorded from its sink's monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rdp/rdpsnd/handler.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_server.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/rdpsnd/client.hpp"

namespace tolvarin::rdp::rdpsnd {
namespace {

using Buf = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t TONE_HZ = 440;
constexpr std::uint32_t SERVER_RATE = 22050;
constexpr std::size_t BLOCK_FRAMES = 441;  // 20 ms
constexpr float AMPLITUDE = 0.5f;

void put16(Buf& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
Buf with_header(std::uint8_t type, const Buf& body, int body_size = -1) {
    Buf b{type, 0};
    put16(b, static_cast<std::uint16_t>(body_size < 0 ? body.size() : body_size));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Buf server_formats() {
    const tessel::rdpsnd::AudioFormat f{{1}, 2, SERVER_RATE, SERVER_RATE * 4, 4, 16, std::nullopt};
    Buf b(14, 0);
    put16(b, 1);
    b.push_back(0);
    put16(b, 8);
    b.push_back(0);
    Buf one(f.size());
    tessel::core::WriteCursor w{one};
    EXPECT_TRUE(f.encode(w));
    b.insert(b.end(), one.begin(), one.end());
    return with_header(tessel::rdpsnd::msg_type::FORMATS, b);
}
Buf training() {
    return with_header(tessel::rdpsnd::msg_type::TRAINING, {1, 0, 0, 0});
}

// The next 20 ms of a continuous 440 Hz tone, 16-bit stereo.
Buf tone_block(std::size_t& frame) {
    Buf out;
    for (std::size_t i = 0; i < BLOCK_FRAMES; ++i, ++frame) {
        const double v = AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ * frame / SERVER_RATE);
        const auto s =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
        put16(out, s);
        put16(out, s);
    }
    return out;
}
Buf wave2(std::uint8_t block, const Buf& audio) {
    Buf b;
    put16(b, block);
    put16(b, 0);
    b.insert(b.end(), {block, 0, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), audio.begin(), audio.end());
    return with_header(tessel::rdpsnd::msg_type::WAVE2, b);
}
std::pair<Buf, Buf> wave_info_and_wave(std::uint8_t block, const Buf& audio) {
    Buf info;
    put16(info, block);
    put16(info, 0);
    info.insert(info.end(), {block, 0, 0, 0});
    info.insert(info.end(), audio.begin(), audio.begin() + 4);
    Buf wave{0, 0, 0, 0};
    wave.insert(wave.end(), audio.begin() + 4, audio.end());
    return {with_header(tessel::rdpsnd::msg_type::WAVE, info, static_cast<int>(audio.size() + 8)),
            wave};
}

// Sends one block the three ways a server may, by turns; each is confirmed.
void send_block(tessel::rdpsnd::Rdpsnd& rdpsnd, std::uint8_t block, const Buf& audio) {
    auto confirmed = [&](const Buf& message) {
        auto out = rdpsnd.process(message);
        ASSERT_TRUE(out) << out.error().to_string_alternate();
        ASSERT_EQ(out->size(), 1u);
        EXPECT_NE(out->front().pdu().get_if<tessel::rdpsnd::ClientAudioOutputPdu>(), nullptr);
    };
    auto [info, wave] = wave_info_and_wave(block, audio);
    switch (block % 3) {
        case 0:
            confirmed(wave2(block, audio));
            break;
        case 1: {
            Buf joined = info;
            joined.insert(joined.end(), wave.begin(), wave.end());
            confirmed(joined);
            break;
        }
        default: {
            auto held = rdpsnd.process(info);
            ASSERT_TRUE(held);
            EXPECT_TRUE(held->empty());
            confirmed(wave);
        }
    }
}

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    return names;
}

struct Device {
    const char* format;
    std::uint16_t channels;
};

class RdpsndPlayback : public ::testing::TestWithParam<Device> {};

// A 440 Hz tone at 22,050 Hz 16-bit stereo plays at 440 Hz, at its level and without gaps, on
// each kind of device.
TEST_P(RdpsndPlayback, ToneReachesTheDevice) {
    const Device device = GetParam();
    constexpr std::uint32_t DEVICE_RATE = 48000;
    testing::PulseServer pulse{device.format, DEVICE_RATE, device.channels};
    ASSERT_TRUE(pulse.running());
    ASSERT_EQ(::setenv("PULSE_SERVER", pulse.address().c_str(), 1), 0);
    testing::LogCapture log;
    ASSERT_TRUE(pulse.start_recording());

    tessel::rdpsnd::Rdpsnd rdpsnd{client_audio_formats("peer-session")};
    ASSERT_TRUE(rdpsnd.process(server_formats()));
    ASSERT_TRUE(rdpsnd.process(training()));

    // Three seconds at the server's pace, after 200 ms sent at once as a server's lead.
    constexpr std::size_t BLOCKS = 150;
    constexpr std::size_t LEAD = 10;
    std::size_t frame = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < BLOCKS; ++i) {
        if (i >= LEAD)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (i - LEAD)));
        send_block(rdpsnd, static_cast<std::uint8_t>(i), tone_block(frame));
        if (i == LEAD) {
            const auto names = thread_names();
            EXPECT_TRUE(names.contains("rdpsnd-stream-0"));
            EXPECT_TRUE(names.contains("rdpsnd-conv-pee"));  // "rdpsnd-conv-peer-session", cut
        }
    }

    // The whole tone has been played once the monitor holds it.
    const std::size_t ch = device.channels;
    auto tone_start = [&](const std::vector<float>& s) {
        for (std::size_t i = 0; i < s.size(); i += ch) {
            if (std::fabs(s[i]) > 0.25f) return i / ch;
        }
        return s.size() / ch;
    };
    std::vector<float> samples;
    ASSERT_TRUE(testing::eventually(
        [&] {
            samples = pulse.recorded();
            const std::size_t total = samples.size() / ch;
            return total > tone_start(samples) + DEVICE_RATE * 29 / 10;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(50)));
    pulse.stop_recording();

    // A window of 2.5 s from 0.2 s into the tone.
    const std::size_t from = tone_start(samples) + DEVICE_RATE / 5;
    const std::size_t to = from + DEVICE_RATE * 5 / 2;
    double first = -1, last = -1;
    std::size_t crossings = 0;
    double energy = 0;
    std::size_t quiet_chunks = 0;
    double chunk = 0;
    for (std::size_t i = from; i < to; ++i) {
        const float a = samples[i * ch];
        const float b = samples[(i + 1) * ch];
        if (ch == 2) {
            ASSERT_NEAR(samples[i * 2 + 1], a, 0.02f) << "frame " << i;
        }
        energy += a * a;
        chunk += a * a;
        if ((i - from) % 240 == 239) {  // 5 ms: a gap of silence cannot hide in it
            if (std::sqrt(chunk / 240) < 0.25) ++quiet_chunks;
            chunk = 0;
        }
        if (a < 0 && b >= 0) {
            const double at = static_cast<double>(i) + a / (a - b);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 100u);
    const double hz = (crossings - 1) / ((last - first) / DEVICE_RATE);
    std::printf("measured %.2f Hz, rms %.3f\n", hz,
                0.0 + std::sqrt(energy / static_cast<double>(to - from)));
    EXPECT_NEAR(hz, 440.0, 2.0);
    const double rms = std::sqrt(energy / static_cast<double>(to - from));
    EXPECT_NEAR(rms, AMPLITUDE / std::numbers::sqrt2, 0.03);
    EXPECT_EQ(quiet_chunks, 0u);
    EXPECT_EQ(log.count("output underflow"), 0u);
    EXPECT_NE(log.line_with("rdpsnd[peer-session]: rdpsnd-stream-0 opens output device"), "");
    ::unsetenv("PULSE_SERVER");
}

INSTANTIATE_TEST_SUITE_P(Devices, RdpsndPlayback,
                         ::testing::Values(Device{"float32le", 2}, Device{"s16le", 2},
                                           Device{"u8", 2}, Device{"float32le", 1},
                                           Device{"s16le", 1}, Device{"u8", 1}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.format) +
                                    (param_info.param.channels == 2 ? "_stereo" : "_mono");
                         });

// A sound server that stops answering while it plays: the channel keeps answering at once,
// a new negotiation ends the stream, and a stream that cannot start gives up after its limit.
TEST(RdpsndStuckDevice, ChannelKeepsAnswering) {
    testing::PulseServer pulse{"s16le", 48000, 2};
    ASSERT_TRUE(pulse.running());
    ASSERT_EQ(::setenv("PULSE_SERVER", pulse.address().c_str(), 1), 0);
    testing::LogCapture log;
    tessel::rdpsnd::Rdpsnd rdpsnd{client_audio_formats("stuck")};
    auto& handler = dynamic_cast<RdpsndHandler&>(rdpsnd.handler());
    ASSERT_TRUE(rdpsnd.process(server_formats()));
    ASSERT_TRUE(rdpsnd.process(training()));
    std::size_t frame = 0;
    send_block(rdpsnd, 0, tone_block(frame));
    ASSERT_EQ(handler.active_format_no(), std::optional<std::size_t>(0));

    pulse.signal(SIGSTOP);
    auto slowest = Clock::duration::zero();
    for (std::uint8_t i = 1; i < 30; ++i) {
        const auto t0 = Clock::now();
        send_block(rdpsnd, i, tone_block(frame));
        slowest = std::max(slowest, Clock::now() - t0);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(500));

    // New formats stop the stream on the stuck server without waiting for it.
    auto t0 = Clock::now();
    ASSERT_TRUE(rdpsnd.process(server_formats()));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(handler.active_format_no());
    ASSERT_TRUE(rdpsnd.process(training()));

    // Starting against it gives up after the limit; the block is still confirmed.
    t0 = Clock::now();
    send_block(rdpsnd, 0, tone_block(frame));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, STREAM_START_LIMIT - std::chrono::milliseconds(50));
    EXPECT_LT(took, STREAM_START_LIMIT + std::chrono::seconds(1));
    EXPECT_FALSE(handler.active_format_no());
    EXPECT_NE(log.line_with("rdpsnd[stuck]: opening the output stream for format_no=0 failed: "
                            "stream worker thread did not report within 2 s"),
              "");

    // Once the server answers again, the next block plays.
    pulse.signal(SIGCONT);
    send_block(rdpsnd, 3, tone_block(frame));
    EXPECT_EQ(handler.active_format_no(), std::optional<std::size_t>(0));
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tolvarin::rdp::rdpsnd
