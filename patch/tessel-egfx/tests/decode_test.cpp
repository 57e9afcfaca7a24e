// The OpenH264 decoder: AVCC framing, the picture conversion and its vector form, real streams
// from OpenH264's encoder and from x264, and the client's per-surface path over real decoders.
#include "tessel/egfx/decode.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "h264_streams.hpp"
#include "tessel/connector/log.hpp"
#include "tessel/core/codec.hpp"

namespace tessel::egfx {
namespace {

using test::Picture;
using test::Vec;
using namespace pdu;

constexpr std::string_view kTruncated = "AVCC NAL extends beyond buffer, discarding remaining data";
// Measured: OpenH264 at QP 12 and x264 at QP 10 give 57 to 59 dB on these pictures.
constexpr double kMinPsnr = 35.0;

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    connector::LogSink previous;
    LogCapture() {
        previous = connector::set_log_sink([this](const connector::LogRecord& r) {
            std::lock_guard lock(mutex);
            lines.emplace_back(r.message);
        });
    }
    ~LogCapture() { connector::set_log_sink(previous); }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

TEST(AvccFraming, UnitsGainStartCodesAndATruncatedUnitEndsTheConversion) {
    struct Case {
        const char* name;
        Vec in;
        Vec out;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"annex b four-byte start passes unchanged",
         {0, 0, 0, 1, 0x67, 9},
         {0, 0, 0, 1, 0x67, 9},
         0},
        {"annex b three-byte start passes unchanged", {0, 0, 1, 0x65}, {0, 0, 1, 0x65}, 0},
        {"exactly 00 00 01", {0, 0, 1}, {0, 0, 1}, 0},
        {"three other bytes convert to nothing", {0, 0, 2}, {}, 0},
        {"empty", {}, {}, 0},
        {"zero-length unit is a bare start code", {0, 0, 0, 0}, {0, 0, 0, 1}, 0},
        {"two units",
         {0, 0, 0, 2, 0xAA, 0xAB, 0, 0, 0, 2, 0xBB, 0xCC},
         {0, 0, 0, 1, 0xAA, 0xAB, 0, 0, 0, 1, 0xBB, 0xCC},
         0},
        {"trailing three bytes ignored",
         {0, 0, 0, 2, 0xAA, 0xAB, 1, 2, 3},
         {0, 0, 0, 1, 0xAA, 0xAB},
         0},
        {"second unit claims 1000 with 10 left",
         {0, 0, 0, 2, 0xAA, 0xAB, 0, 0, 3, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {0, 0, 0, 1, 0xAA, 0xAB},
         1},
        // A first length of 1 reads as a start code: the framing cannot tell them apart.
        {"length 1 looks like annex b", {0, 0, 0, 1, 0xAA}, {0, 0, 0, 1, 0xAA}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        Vec scratch = {7, 7};
        const auto got = decode::avcc_to_annex_b(c.in, scratch);
        EXPECT_EQ(Vec(got.begin(), got.end()), c.out);
        EXPECT_EQ(logs.count(kTruncated), c.warnings);
    }
}

TEST(Yuv420Conversion, FixedSamplesGiveTheDocumentedPixels) {
    struct Case {
        std::uint8_t y, u, v;
        std::array<std::uint8_t, 4> rgba;
    };
    const Case cases[] = {{128, 128, 128, {128, 128, 128, 255}},
                          {0, 128, 255, {178, 0, 0, 255}},
                          {255, 0, 0, {75, 255, 28, 255}},
                          {16, 255, 255, {194, 0, 241, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v));
        // 16 pixels wide, so the vector form runs too.
        const Vec y(16 * 2, c.y), u(8, c.u), v(8, c.v);
        for (const auto level : {SimdLevel::Scalar, SimdLevel::Avx2}) {
            Vec out(16 * 2 * 4, 0);
            decode::yuv420_to_rgba_with(level, {y, u, v, 16, 8, 16, 2}, out);
            for (std::size_t i = 0; i < out.size(); i += 4)
                ASSERT_EQ(0, std::memcmp(out.data() + i, c.rgba.data(), 4)) << "byte " << i;
        }
    }
}

TEST(Yuv420Conversion, VectorFormMatchesScalarIncludingShortPlanes) {
    ASSERT_EQ(detected_simd_level(), SimdLevel::Avx2) << "the vector form cannot run here";
    std::mt19937 rng(5);
    struct Shape {
        std::uint32_t w, h;
        std::size_t ys, cs;
        std::size_t y_cut, c_cut;  // bytes removed from the end of the planes
    };
    const Shape shapes[] = {{16, 4, 16, 8, 0, 0},  {33, 5, 40, 24, 0, 0},  {64, 3, 64, 32, 0, 0},
                            {17, 7, 17, 9, 20, 0}, {40, 6, 48, 24, 0, 30}, {9, 9, 9, 5, 0, 0}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message()
                     << s.w << "x" << s.h << " cuts " << s.y_cut << "/" << s.c_cut);
        Vec y(s.ys * s.h - s.y_cut), u(s.cs * ((s.h + 1) / 2) - s.c_cut), v(u.size());
        for (Vec* p : {&y, &u, &v})
            std::generate(p->begin(), p->end(), [&] { return static_cast<std::uint8_t>(rng()); });
        const decode::Yuv420Picture pic{y, u, v, s.ys, s.cs, s.w, s.h};
        Vec scalar(std::size_t{s.w} * s.h * 4, 0), vector(scalar.size(), 0);
        decode::yuv420_to_rgba_with(SimdLevel::Scalar, pic, scalar);
        decode::yuv420_to_rgba_with(SimdLevel::Avx2, pic, vector);
        EXPECT_EQ(scalar, vector);
        if (s.y_cut > 0) {
            EXPECT_EQ(scalar.back(), 0) << "missing samples stay zero";
        }
    }
}

// Every (Y, U, V) triple once: the vector steps' 16-bit products must equal the scalar formula
// everywhere, clamps included.
TEST(Yuv420Conversion, EveryTripleGivesTheScalarBytes) {
    ASSERT_EQ(detected_simd_level(), SimdLevel::Avx2) << "the vector form cannot run here";
    // Each chroma sample covers 2 x 2 luma samples; 64 of them per (U, V) pair hold all 256 Y.
    constexpr std::uint32_t kW = 1024, kH = 16384;
    Vec y(std::size_t{kW} * kH), u(std::size_t{kW / 2} * (kH / 2)), v(u.size());
    for (std::size_t c = 0; c < u.size(); ++c) {
        const std::size_t pair = c / 64;
        u[c] = static_cast<std::uint8_t>(pair & 0xFF);
        v[c] = static_cast<std::uint8_t>(pair >> 8);
        const std::size_t row = (c / (kW / 2)) * 2, col = (c % (kW / 2)) * 2;
        for (std::size_t k = 0; k < 4; ++k)
            y[(row + k / 2) * kW + col + k % 2] = static_cast<std::uint8_t>((c % 64) * 4 + k);
    }
    const decode::Yuv420Picture pic{y, u, v, kW, kW / 2, kW, kH};
    Vec scalar(std::size_t{kW} * kH * 4), vector(scalar.size());
    decode::yuv420_to_rgba_with(SimdLevel::Scalar, pic, scalar);
    decode::yuv420_to_rgba_with(SimdLevel::Avx2, pic, vector);
    const auto diff = std::mismatch(scalar.begin(), scalar.end(), vector.begin());
    EXPECT_TRUE(diff.first == scalar.end())
        << "first difference at byte " << (diff.first - scalar.begin());
}

TEST(OpenH264Decoder, PicturesFromBothEncodersAndBothFramingsComeBackClose) {
    struct Source {
        const char* name;
        Picture picture;
        Vec unit;
    };
    const Picture small = Picture::pattern(64, 48);
    const Picture wide = Picture::pattern(320, 176, 3);
    std::vector<Source> sources;
    sources.push_back({"openh264 64x48", small, test::encode_openh264({small}).at(0)});
    sources.push_back({"x264 320x176", wide, test::encode_x264(wide)});
    for (const auto& s : sources) {
        for (const bool avcc : {false, true}) {
            SCOPED_TRACE(testing::Message() << s.name << (avcc ? " avcc" : " annex b"));
            ASSERT_FALSE(s.unit.empty());
            auto decoder = decode::new_decoder();
            ASSERT_TRUE(decoder) << decoder.error().to_string();
            const Vec bytes = avcc ? test::to_avcc(s.unit) : s.unit;
            auto frame = (*decoder)->decode(bytes);
            ASSERT_TRUE(frame) << frame.error().to_string();
            EXPECT_EQ(frame->width, s.picture.width);
            EXPECT_EQ(frame->height, s.picture.height);
            const double db = test::psnr(frame->data, s.picture.rgba());
            EXPECT_GE(db, kMinPsnr);
            RecordProperty(std::string(s.name) + (avcc ? " avcc" : "") + " psnr",
                           std::to_string(db));
        }
    }
}

TEST(OpenH264Decoder, PredictedFramesFollowAndBadUnitsAreErrorsNotCrashes) {
    std::vector<Picture> moving;
    for (int i = 0; i < 4; ++i) moving.push_back(Picture::pattern(96, 64, i * 8));
    const auto units = test::encode_openh264(moving);
    ASSERT_EQ(units.size(), moving.size());
    auto decoder = decode::new_decoder();
    ASSERT_TRUE(decoder);
    for (std::size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        auto frame = (*decoder)->decode(units[i]);
        ASSERT_TRUE(frame) << frame.error().to_string();
        EXPECT_GE(test::psnr(frame->data, moving[i].rgba()), kMinPsnr);
    }
    // Units that hold no picture: each a decoder error, and the decoder goes on afterwards.
    const Vec bad[] = {{}, {0, 0, 0, 1, 0x09, 0xF0}, {0, 0, 0, 1, 0x65, 0xFF, 0x00, 0x13}};
    for (const auto& b : bad) {
        auto frame = (*decoder)->decode(b);
        ASSERT_FALSE(frame);
        const std::string text = frame.error().to_string();
        EXPECT_TRUE(text.starts_with("decoder error: OpenH264 decode failed") ||
                    text == "decoder error: OpenH264 returned no picture")
            << text;
    }
    (*decoder)->reset();
    auto again = (*decoder)->decode(units[0]);
    ASSERT_TRUE(again) << again.error().to_string();
}

// A factory of real decoders, counting what it made.
class OpenH264Factory final : public H264DecoderFactory {
  public:
    int made = 0;
    std::unique_ptr<H264Decoder> create_decoder() override {
        auto d = decode::new_decoder();
        if (!d) return nullptr;
        ++made;
        return std::move(*d);
    }
};

// Keeps every bitmap update.
class Updates final : public EgfxHandler {
  public:
    struct Update {
        Rect16 rect;
        Codec1Type codec;
        Vec data;
    };
    std::vector<Update>* out;
    explicit Updates(std::vector<Update>* o) : out(o) {}
    std::vector<CapabilitySet> capabilities() override { return {}; }
    void on_bitmap_update(const BitmapUpdate& u) override {
        out->push_back({u.rect, u.codec, packed_pixels(u)});
    }
};

Vec wrap(const Vec& data) {
    Vec v = {0xE1, 0, 0};
    std::size_t count = 0;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    for (std::size_t at = 0; at < data.size(); at += 65'535, ++count) {
        const std::size_t n = std::min<std::size_t>(65'535, data.size() - at);
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>((n + 1) >> (8 * i)));
        v.push_back(0x04);
        v.insert(v.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    v[1] = static_cast<std::uint8_t>(count);
    v[2] = static_cast<std::uint8_t>(count >> 8);
    return v;
}

Vec avc420(const std::vector<Rect16>& regions, const Vec& h264) {
    Vec v;
    const auto n = static_cast<std::uint32_t>(regions.size());
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    for (const auto& r : regions)
        for (std::uint16_t x : {r.left, r.top, r.right, r.bottom}) {
            v.push_back(static_cast<std::uint8_t>(x));
            v.push_back(static_cast<std::uint8_t>(x >> 8));
        }
    for (std::size_t i = 0; i < regions.size(); ++i) v.insert(v.end(), {0x16, 90});
    v.insert(v.end(), h264.begin(), h264.end());
    return v;
}

// LC in the top two bits, the first stream's size below (0: the rest is the only stream).
Vec avc444(std::uint32_t lc, const Vec& first, const Vec& second) {
    const std::uint32_t info =
        (lc << 30) | (second.empty() ? 0 : static_cast<std::uint32_t>(first.size()));
    Vec v;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(info >> (8 * i)));
    v.insert(v.end(), first.begin(), first.end());
    v.insert(v.end(), second.begin(), second.end());
    return v;
}

class ClientOverOpenH264 : public ::testing::Test {
  protected:
    std::vector<Updates::Update> updates;
    LogCapture logs;
    OpenH264Factory* factory = nullptr;
    std::unique_ptr<GraphicsPipelineClient> client;

    void SetUp() override {
        auto f = std::make_unique<OpenH264Factory>();
        factory = f.get();
        client = std::make_unique<GraphicsPipelineClient>(std::make_unique<Updates>(&updates),
                                                          std::move(f));
    }
    void send(const GfxPdu& pdu) {
        auto b = core::encode_vec(pdu);
        ASSERT_TRUE(b);
        ASSERT_TRUE(client->process(1, wrap(*b)));
    }
    void surface(std::uint16_t w, std::uint16_t h) {
        send({CreateSurfacePdu{1, w, h, PixelFormat::XRgb}});
    }
    void bitmap(Codec1Type codec, Rect16 dest, Vec data) {
        send({WireToSurface1Pdu{1, codec, PixelFormat::XRgb, dest, std::move(data)}});
    }
};

TEST_F(ClientOverOpenH264, A1088LinePictureFillsA1080LineDestination) {
    const Picture picture = Picture::pattern(1920, 1088);
    const Vec unit = test::encode_openh264({picture}).at(0);
    surface(1920, 1080);
    bitmap(Codec1Type::Avc420, {0, 0, 1920, 1080}, avc420({}, test::to_avcc(unit)));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].rect, (Rect16{0, 0, 1920, 1080}));
    EXPECT_EQ(updates[0].data.size(), 8'294'400u);
    Vec want = picture.rgba();
    want.resize(8'294'400);
    EXPECT_GE(test::psnr(updates[0].data, want), kMinPsnr);
    EXPECT_EQ(factory->made, 1);
}

TEST_F(ClientOverOpenH264, RegionsAreClippedAndSmallPicturesDropped) {
    const Vec unit = test::encode_openh264({Picture::pattern(640, 480)}).at(0);
    surface(800, 600);
    bitmap(Codec1Type::Avc420, {0, 0, 800, 600}, avc420({}, unit));
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(logs.count("decoded frame does not cover destination rectangle (frame dropped)"), 1u);
    bitmap(Codec1Type::Avc420, {0, 0, 640, 480}, avc420({{600, 400, 700, 500}}, unit));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].rect, (Rect16{600, 400, 640, 480}));
    EXPECT_EQ(updates[0].data.size(), 40u * 80 * 4);
    EXPECT_EQ(factory->made, 1) << "the second bitmap reuses the surface's decoder";
}

TEST_F(ClientOverOpenH264, Avc444DecodesTheLumaStreamOnly) {
    const Picture picture = Picture::pattern(128, 64);
    const Vec unit = test::encode_openh264({picture}).at(0);
    const Vec stream = avc420({}, unit);
    surface(128, 64);
    struct Case {
        const char* name;
        Vec data;
        std::size_t updates;
    };
    const Case cases[] = {
        {"LC 0: luma and chroma streams", avc444(0, stream, avc420({}, {0, 0, 0, 1, 0x09})), 1},
        {"LC 1: luma only", avc444(1, stream, {}), 1},
        {"LC 2: chroma only is never decoded", avc444(2, stream, {}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        updates.clear();
        bitmap(Codec1Type::Avc444, {0, 0, 128, 64}, c.data);
        ASSERT_EQ(updates.size(), c.updates);
        if (c.updates == 0) continue;
        EXPECT_EQ(updates[0].codec, Codec1Type::Avc444);
        EXPECT_GE(test::psnr(updates[0].data, picture.rgba()), kMinPsnr);
    }
}

TEST_F(ClientOverOpenH264, ATruncatedUnitKeepsTheUnitsBeforeIt) {
    const Picture picture = Picture::pattern(64, 64);
    Vec avcc = test::to_avcc(test::encode_openh264({picture}).at(0));
    avcc.insert(avcc.end(), {0, 0, 3, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    surface(64, 64);
    bitmap(Codec1Type::Avc420, {0, 0, 64, 64}, avc420({}, avcc));
    EXPECT_EQ(logs.count(kTruncated), 1u);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_GE(test::psnr(updates[0].data, picture.rgba()), kMinPsnr);
}

}  // namespace
}  // namespace tessel::egfx
