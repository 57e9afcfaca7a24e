#include "tessel/rdpsnd/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/core/log.hpp"

namespace tessel::rdpsnd {
namespace {

using Buf = std::vector<std::uint8_t>;

void put16(Buf& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Buf& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
Buf with_header(std::uint8_t type, const Buf& body, int body_size = -1) {
    Buf b{type, 0};
    put16(b, static_cast<std::uint16_t>(body_size < 0 ? body.size() : body_size));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

const AudioFormat kStereo22{{1}, 2, 22050, 88200, 4, 16, std::nullopt};
const AudioFormat kMono8{{1}, 1, 8000, 16000, 2, 16, std::nullopt};
const AudioFormat kAdpcm{{2}, 2, 22050, 22311, 2048, 4, Buf{0xF4, 0x07}};

Buf server_formats(std::uint16_t version, const std::vector<AudioFormat>& formats) {
    Buf b(14, 0);
    put16(b, static_cast<std::uint16_t>(formats.size()));
    b.push_back(0);
    put16(b, version);
    b.push_back(0);
    for (const auto& f : formats) {
        Buf one(f.size());
        core::WriteCursor w{one};
        EXPECT_TRUE(f.encode(w));
        b.insert(b.end(), one.begin(), one.end());
    }
    return with_header(msg_type::FORMATS, b);
}
Buf training(std::uint16_t ts, std::uint16_t pack) {
    Buf b;
    put16(b, ts);
    put16(b, pack);
    if (pack >= 8) b.resize(b.size() + pack - 8, 0xAB);
    return with_header(msg_type::TRAINING, b);
}
Buf wave2(std::uint16_t ts, std::uint16_t format_no, std::uint8_t block, std::uint32_t audio_ts,
          const Buf& audio) {
    Buf b;
    put16(b, ts);
    put16(b, format_no);
    b.insert(b.end(), {block, 0, 0, 0});
    put32(b, audio_ts);
    b.insert(b.end(), audio.begin(), audio.end());
    return with_header(msg_type::WAVE2, b);
}
// WaveInfo and Wave for `audio` (at least 4 bytes): the two messages as a server sends them.
std::pair<Buf, Buf> wave_info_and_wave(std::uint16_t ts, std::uint16_t format_no,
                                       std::uint8_t block, const Buf& audio) {
    Buf info;
    put16(info, ts);
    put16(info, format_no);
    info.insert(info.end(), {block, 0, 0, 0});
    info.insert(info.end(), audio.begin(), audio.begin() + 4);
    Buf wave{0, 0, 0, 0};
    wave.insert(wave.end(), audio.begin() + 4, audio.end());
    return {with_header(msg_type::WAVE, info, static_cast<int>(audio.size() + 8)), wave};
}

struct Recorded {
    std::vector<std::string> calls;
    std::vector<AudioFormat> negotiated;
    std::vector<Buf> waves;
};

class RecordingHandler final : public RdpsndClientHandler {
  public:
    explicit RecordingHandler(Recorded& r) : r_(r) {}
    std::string debug_string() const override { return "RecordingHandler"; }
    std::uint32_t get_flags() const override { return 0; }
    std::span<const AudioFormat> get_formats() const override { return formats_; }
    void set_negotiated_formats(std::span<const AudioFormat> formats) override {
        r_.negotiated.assign(formats.begin(), formats.end());
        r_.calls.push_back("negotiated " + std::to_string(formats.size()));
    }
    void wave(std::size_t format_no, std::uint32_t ts,
              std::span<const std::uint8_t> data) override {
        r_.calls.push_back("wave " + std::to_string(format_no) + " " + std::to_string(ts));
        r_.waves.emplace_back(data.begin(), data.end());
    }
    void set_volume(std::uint16_t l, std::uint16_t r) override {
        r_.calls.push_back("volume " + std::to_string(l) + " " + std::to_string(r));
    }
    void set_pitch(std::uint32_t p) override { r_.calls.push_back("pitch " + std::to_string(p)); }
    void close() override { r_.calls.push_back("close"); }

  private:
    Recorded& r_;
    std::vector<AudioFormat> formats_{kMono8, kStereo22, kAdpcm};
};

std::vector<Buf> encoded(const svc::SvcMessages& messages) {
    std::vector<Buf> out;
    for (const auto& m : messages) {
        EXPECT_EQ(m.flags(), 0u);
        Buf b(m.pdu().size());
        core::WriteCursor w{b};
        EXPECT_TRUE(m.pdu().encode(w));
        out.push_back(b);
    }
    return out;
}

class RdpsndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = core::set_log_sink([this](const core::LogRecord& r) {
            std::lock_guard lock(mu_);
            std::string line = std::string(r.target) + " " + std::string(r.message);
            for (const auto& f : r.fields) line += " " + std::string(f.name) + "=" + f.value;
            logs_.push_back(line);
        });
    }
    void TearDown() override { (void)core::set_log_sink(std::move(previous_)); }

    std::vector<Buf> send(const Buf& message) {
        auto out = rdpsnd_.process(message);
        EXPECT_TRUE(out) << (out ? "" : out.error().to_string_alternate());
        return out ? encoded(*out) : std::vector<Buf>{};
    }
    void ready(std::uint16_t version = 8) {
        (void)send(server_formats(version, {kStereo22, kAdpcm}));
        (void)send(training(1, 0));
        ASSERT_EQ(rdpsnd_.state(), RdpsndState::Ready);
        rec_.calls.clear();
    }

    Recorded rec_;
    Rdpsnd rdpsnd_{std::make_unique<RecordingHandler>(rec_)};
    std::mutex mu_;
    std::vector<std::string> logs_;
    core::LogSink previous_;
};

TEST_F(RdpsndTest, NegotiatesByVersion) {
    struct Case {
        std::uint16_t version;
        std::size_t replies;
    };
    for (const Case c : {Case{2, 1}, Case{5, 1}, Case{6, 2}, Case{8, 2}}) {
        SCOPED_TRACE(c.version);
        Recorded rec;
        Rdpsnd rdpsnd{std::make_unique<RecordingHandler>(rec)};
        auto out = rdpsnd.process(server_formats(c.version, {kAdpcm, kStereo22}));
        ASSERT_TRUE(out);
        auto replies = encoded(*out);
        ASSERT_EQ(replies.size(), c.replies);
        EXPECT_EQ(rdpsnd.state(), RdpsndState::WaitingForTraining);
        // The client's order is kept: stereo 22 kHz before ADPCM; the mono format is dropped.
        EXPECT_EQ(rec.negotiated, (std::vector<AudioFormat>{kStereo22, kAdpcm}));
        const Buf& f = replies[0];
        EXPECT_EQ(f.size(), 24u + 18 + 20);
        EXPECT_EQ(f[4], 1);   // flags: TSSNDCAPS_ALIVE
        EXPECT_EQ(f[18], 2);  // wNumberOfFormats
        EXPECT_EQ(f[21], c.version);
        if (c.replies == 2) {
            EXPECT_EQ(replies[1], (Buf{0x0C, 0, 4, 0, 2, 0, 0, 0}));
        }
        ASSERT_TRUE(rdpsnd.version());
        EXPECT_EQ(static_cast<int>(*rdpsnd.version()), c.version);
    }
}

TEST_F(RdpsndTest, NoCommonFormat) {
    auto replies = send(server_formats(5, {AudioFormat{{1}, 2, 96000, 384000, 4, 16, {}}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 24u);
    EXPECT_EQ(replies[0][2], 20);  // BodySize
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"negotiated 0"}));
}

TEST_F(RdpsndTest, TrainingIsConfirmed) {
    (void)send(server_formats(8, {kStereo22}));
    for (const std::uint16_t pack : {0, 8, 12}) {
        SCOPED_TRACE(pack);
        auto replies = send(training(0x0A0B, pack));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], (Buf{6, 0, 4, 0, 0x0B, 0x0A, static_cast<std::uint8_t>(pack), 0}));
        EXPECT_EQ(rdpsnd_.state(), RdpsndState::Ready);
    }
    auto bad = rdpsnd_.process(training(1, 5));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "[<tessel_rdpsnd::client::Rdpsnd as tessel_svc::SvcProcessor>::process::{{closure}}] "
              "decode error");
    EXPECT_EQ(rdpsnd_.state(), RdpsndState::Ready);
}

TEST_F(RdpsndTest, Wave2IsPlayedAndConfirmed) {
    ready();
    auto replies = send(wave2(0x0102, 0, 7, 99, {1, 2, 3, 4}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (Buf{5, 0, 4, 0, 2, 1, 7, 0}));
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"wave 0 99"}));
    EXPECT_EQ(rec_.waves.back(), (Buf{1, 2, 3, 4}));
}

// WaveInfo + Wave is played and confirmed whether the Wave shares the WaveInfo's message or
// follows in the next one, and the channel carries on afterwards.
TEST_F(RdpsndTest, WaveInfoAndWave) {
    ready();
    const Buf audio{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto [info, wave] = wave_info_and_wave(0x0304, 1, 5, audio);

    Buf joined = info;
    joined.insert(joined.end(), wave.begin(), wave.end());
    auto one = send(joined);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Buf{5, 0, 4, 0, 4, 3, 5, 0}));

    EXPECT_TRUE(send(info).empty());  // held for its Wave
    auto two = send(wave);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0], (Buf{5, 0, 4, 0, 4, 3, 5, 0}));

    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"wave 1 772", "wave 1 772"}));
    EXPECT_EQ(rec_.waves[0], audio);
    EXPECT_EQ(rec_.waves[1], audio);
    EXPECT_EQ(rdpsnd_.state(), RdpsndState::Ready);
    EXPECT_EQ(send(wave2(1, 0, 1, 0, {0, 0})).size(), 1u);

    // A Wave too short for its WaveInfo is a decode error; the next message is a PDU again.
    EXPECT_TRUE(send(info).empty());
    EXPECT_FALSE(rdpsnd_.process(Buf{0, 0, 0, 0, 1}));
    EXPECT_EQ(send(wave2(1, 0, 2, 0, {0, 0})).size(), 1u);
}

TEST_F(RdpsndTest, VolumePitchCloseAndNewFormats) {
    ready();
    Buf vol;
    put32(vol, 0x80000040);
    EXPECT_TRUE(send(with_header(msg_type::SET_VOLUME, vol)).empty());
    Buf pitch;
    put32(pitch, 0x10000);
    EXPECT_TRUE(send(with_header(msg_type::SET_PITCH, pitch)).empty());
    EXPECT_TRUE(send(with_header(msg_type::CLOSE, {})).empty());
    EXPECT_EQ(rdpsnd_.state(), RdpsndState::Ready);
    EXPECT_EQ(send(wave2(1, 0, 1, 0, {0, 0})).size(), 1u);

    // New formats: the handler is closed, the list replaced, training expected again.
    auto replies = send(server_formats(6, {kMono8}));
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(rdpsnd_.state(), RdpsndState::WaitingForTraining);
    EXPECT_EQ(rec_.negotiated, (std::vector<AudioFormat>{kMono8}));
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"volume 64 32768", "pitch 65536", "close",
                                                    "wave 0 0", "close", "negotiated 1"}));
}

TEST_F(RdpsndTest, UnexpectedPdusStopTheChannel) {
    struct Case {
        const char* name;
        std::vector<Buf> before;
        Buf pdu;
        const char* log;
    };
    Buf vol(4, 0);
    const std::vector<Case> cases = {
        {"training first", {}, training(1, 0), "tessel_rdpsnd::client Invalid pdu"},
        {"volume before training",
         {server_formats(8, {kStereo22})},
         with_header(msg_type::SET_VOLUME, vol),
         "tessel_rdpsnd::client Invalid PDU"},
        {"crypt key when ready",
         {server_formats(8, {kStereo22}), training(1, 0)},
         with_header(msg_type::CRYPT_KEY, Buf(36, 0)),
         "tessel_rdpsnd::client Invalid PDU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec;
        Rdpsnd rdpsnd{std::make_unique<RecordingHandler>(rec)};
        for (const auto& m : c.before) ASSERT_TRUE(rdpsnd.process(m));
        logs_.clear();
        auto out = rdpsnd.process(c.pdu);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->empty());
        EXPECT_EQ(rdpsnd.state(), RdpsndState::Stop);
        auto later = rdpsnd.process(server_formats(8, {kStereo22}));
        ASSERT_TRUE(later);
        EXPECT_TRUE(later->empty());
        std::lock_guard lock(mu_);
        EXPECT_EQ(logs_, (std::vector<std::string>{
                             c.log, "tessel_rdpsnd::client Invalid state state=Stop"}));
    }
}

TEST_F(RdpsndTest, ShortMessageAndMissingFormats) {
    auto out = rdpsnd_.process(Buf{7, 0, 0});
    ASSERT_FALSE(out);
    EXPECT_EQ(rdpsnd_.state(), RdpsndState::Start);
    auto formats = rdpsnd_.client_formats();
    ASSERT_FALSE(formats);
    EXPECT_NE(formats.error().to_string().find("other (invalid state - no server format)"),
              std::string::npos);
    ASSERT_FALSE(rdpsnd_.version());
    EXPECT_NE(rdpsnd_.version().error().to_string().find("invalid state - no version"),
              std::string::npos);
}

TEST(Rdpsnd, DroppingClosesTheHandler) {
    Recorded rec;
    {
        Rdpsnd rdpsnd{std::make_unique<RecordingHandler>(rec)};
        EXPECT_EQ(rdpsnd.channel_name().as_str(), "rdpsnd");
        EXPECT_EQ(rdpsnd.debug_string(),
                  "Rdpsnd { handler: RecordingHandler, state: Start, server_format: None }");
    }
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"close"}));
}

}  // namespace
}  // namespace tessel::rdpsnd
