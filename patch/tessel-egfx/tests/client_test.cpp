#include "tessel/egfx/client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tessel/connector/log.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/egfx/client_swap.hpp"
#include "tessel/graphics/codec_panic.hpp"

namespace tessel::egfx {
namespace {

using Vec = std::vector<std::uint8_t>;
using namespace pdu;

// Records every handler call as a line of text, and the bitmaps it was given.
class Recorder final : public EgfxHandler {
  public:
    std::vector<CapabilitySet> caps;
    std::vector<std::string>* calls;
    std::vector<Vec>* bitmaps;
    Recorder(std::vector<std::string>* c, std::vector<Vec>* b) : calls(c), bitmaps(b) {}

    std::vector<CapabilitySet> capabilities() override { return caps; }
    void on_create_surface(const SurfaceInfo& s) override {
        calls->push_back("create " + std::to_string(s.surface_id));
    }
    void on_delete_surface(std::uint16_t id) override {
        calls->push_back("delete " + std::to_string(id));
    }
    void on_reset_graphics(std::uint32_t w, std::uint32_t h) override {
        calls->push_back("reset " + std::to_string(w) + "x" + std::to_string(h));
    }
    void on_map_surface_to_output(std::uint16_t id, std::uint32_t x, std::uint32_t y) override {
        calls->push_back("map " + std::to_string(id) + " " + std::to_string(x) + "," +
                         std::to_string(y));
    }
    void on_bitmap_update(const BitmapUpdate& u) override {
        calls->push_back("bitmap " + std::string(codec1_name(u.codec)) + " " +
                         std::to_string(u.width) + "x" + std::to_string(u.height) + " at " +
                         std::to_string(u.rect.left) + "," + std::to_string(u.rect.top));
        bitmaps->push_back(packed_pixels(u));
    }
    void on_end_frame(std::uint32_t id) override { calls->push_back("end " + std::to_string(id)); }
    void on_solid_fill(const SolidFillPdu& p) override {
        calls->push_back("fill " + std::to_string(p.surface_id));
    }
    void on_unhandled_pdu(const GfxPdu& p) override {
        calls->push_back("unhandled " + std::to_string(p.value.index()));
    }
    void on_close() override { calls->push_back("close"); }
};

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

Vec bytes_of(const std::vector<GfxPdu>& pdus) {
    Vec out;
    for (const auto& p : pdus) {
        auto b = core::encode_vec(p);
        EXPECT_TRUE(b);
        out.insert(out.end(), b->begin(), b->end());
    }
    return out;
}
// A ZGFX envelope of raw segments of at most 65,535 bytes.
Vec wrap(const Vec& data) {
    Vec v = {0xE1, 0, 0};
    std::size_t count = 0;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(data.size() >> (8 * i)));
    for (std::size_t at = 0; at < data.size(); at += 65'535, ++count) {
        const std::size_t n = std::min<std::size_t>(65'535, data.size() - at);
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>((n + 1) >> (8 * i)));
        v.push_back(0x04);
        v.insert(v.end(), data.begin() + at, data.begin() + at + n);
    }
    v[1] = static_cast<std::uint8_t>(count);
    v[2] = static_cast<std::uint8_t>(count >> 8);
    return v;
}

class ClientTest : public ::testing::Test {
  protected:
    std::vector<std::string> calls;
    std::vector<Vec> bitmaps;
    LogCapture logs;
    GraphicsPipelineClient client{std::make_unique<Recorder>(&calls, &bitmaps)};

    dvc::DvcMessages send(const std::vector<GfxPdu>& pdus) {
        auto r = client.process(1, wrap(bytes_of(pdus)));
        EXPECT_TRUE(r) << r.error();
        return r ? std::move(*r) : dvc::DvcMessages{};
    }
    void surface(std::uint16_t id, std::uint16_t w, std::uint16_t h) {
        send({{CreateSurfacePdu{id, w, h, PixelFormat::XRgb}}});
        calls.clear();
    }
    static GfxPdu w2s1(std::uint16_t id, Codec1Type codec, Rect16 r, Vec data) {
        return {WireToSurface1Pdu{id, codec, PixelFormat::XRgb, r, std::move(data)}};
    }
};

TEST_F(ClientTest, EveryEndFrameIsAcknowledgedInOrderWithWrappingTotals) {
    auto acks = send({{EndFramePdu{10}}, {StartFramePdu{{}, 11}}, {EndFramePdu{11}}});
    ASSERT_EQ(acks.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto* ack = acks[i].get_if<GfxPdu>();
        ASSERT_TRUE(ack);
        EXPECT_EQ(std::get<FrameAcknowledgePdu>(ack->value),
                  (FrameAcknowledgePdu{{QueueDepth::Kind::Unavailable, 0}, 10 + i, 1 + i}));
        EXPECT_EQ(acks[i].name(), "RDPGFX_HEADER");
        EXPECT_EQ(acks[i].size(), 20u);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"end 10", "end 11"}));

    std::vector<GfxPdu> frames;
    for (std::uint32_t i = 0; i < 297; ++i) frames.push_back({EndFramePdu{i}});
    send(frames);
    EXPECT_EQ(client.total_frames_decoded(), 299u);
    EXPECT_EQ(logs.count("EGFX: FrameAck flow healthy"), 0u);
    send({{EndFramePdu{1}}});
    EXPECT_EQ(logs.count("EGFX: FrameAck flow healthy"), 1u);
}

TEST_F(ClientTest, ADecodeErrorStopsTheChunkButKeepsWhatCameBefore) {
    Vec chunk = bytes_of({{EndFramePdu{1}}, {SolidFillPdu{5, {}, {}}}});
    const Vec bad = {0x09, 0, 0, 0, 15, 0, 0, 0, 1, 0, 8, 0, 8, 0, 0x22};  // pixel format 0x22
    chunk.insert(chunk.end(), bad.begin(), bad.end());
    const Vec later = bytes_of({{EndFramePdu{2}}});
    chunk.insert(chunk.end(), later.begin(), later.end());
    auto acks = client.process(1, wrap(chunk));
    ASSERT_TRUE(acks);
    EXPECT_EQ(acks->size(), 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"end 1", "fill 5"}));
    EXPECT_EQ(logs.count("EGFX: PDU decode error \u2014 stopping chunk parse, session preserved"),
              1u);

    auto empty = client.process(1, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().context(),
              "<tessel_egfx::client::GraphicsPipelineClient as tessel_dvc::DvcProcessor>::process::"
              "{{closure}}");
    EXPECT_NE(empty.error().to_string_alternate().find("IO error"), std::string::npos);
}

TEST(CapabilityFilter, WithoutH264NoSetThatEnablesAvcSurvives) {
    using V = CapabilityVersion;
    auto set = [](V v, std::uint32_t f) { return CapabilitySet::with_flags(v, f); };
    struct Case {
        const char* what;
        std::vector<CapabilitySet> in;
        bool h264;
        std::vector<CapabilitySet> out;
    };
    const auto v8_small = set(V::V8, caps_flags::SMALL_CACHE);
    const std::vector<Case> cases = {
        {"AVC sets only",
         {set(V::V10_7, 0), set(V::V8_1, caps_flags::AVC420_ENABLED)},
         false,
         {v8_small}},
        {"AVC disabled kept",
         {set(V::V10_7, caps_flags::AVC_DISABLED), set(V::V10_1, 0), set(V::V8, 1)},
         false,
         {set(V::V10_7, caps_flags::AVC_DISABLED), set(V::V8, 1)}},
        {"with a factory", {set(V::V10_7, 0)}, true, {set(V::V10_7, 0)}},
        {"empty with a factory", {}, true, {}},
        {"empty without", {}, false, {v8_small}},
        {"Unknown and V8.1 without AVC420",
         {{V::Unknown, 0, {1}}, set(V::V8_1, 0)},
         false,
         {{V::Unknown, 0, {1}}, set(V::V8_1, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GraphicsPipelineClient::filter_capabilities(c.in, c.h264), c.out);
    }
}

TEST_F(ClientTest, SurfaceTableAndWireToSurfaceRouting) {
    send({{CreateSurfacePdu{3, 0, 100, PixelFormat::XRgb}}});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(logs.count("Ignoring CreateSurface with zero dimensions"), 1u);
    send({w2s1(3, Codec1Type::Uncompressed, {0, 0, 1, 1}, Vec(4))});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(logs.count("EGFX: PDU handler error \u2014 frame dropped, session preserved"), 1u);

    surface(1, 64, 64);
    send({w2s1(1, Codec1Type::Uncompressed, {10, 10, 10, 20}, Vec(4))});
    EXPECT_EQ(logs.count("invalid destination rectangle ordering (exclusive)"), 1u);
    EXPECT_TRUE(calls.empty());

    // Six bytes: the first pixel is exchanged and made opaque, the stray two pass unchanged.
    send({w2s1(1, Codec1Type::Uncompressed, {0, 0, 70, 70}, {1, 2, 3, 4, 5, 6})});
    EXPECT_EQ(logs.count("WireToSurface1 destination rectangle exceeds surface bounds"), 1u);
    ASSERT_EQ(calls, (std::vector<std::string>{"bitmap Uncompressed 70x70 at 0,0"}));
    EXPECT_EQ(bitmaps.back(), (Vec{3, 2, 1, 0xFF, 5, 6}));

    calls.clear();
    send({w2s1(1, Codec1Type::Planar, {0, 0, 1, 1}, {}),
          {ResetGraphicsPdu{800, 600, {}}},
          w2s1(1, Codec1Type::Uncompressed, {0, 0, 1, 1}, Vec(4)),
          {MapSurfaceToOutputPdu{1, 5, 6}},
          {MapSurfaceToOutputPdu{9, 0, 0}},
          {DeleteSurfacePdu{1}},
          {DeleteSurfacePdu{1}}});
    EXPECT_EQ(calls, (std::vector<std::string>{"unhandled 0", "reset 800x600",
                                               "bitmap Uncompressed 1x1 at 0,0", "map 1 5,6",
                                               "delete 1"}));
    EXPECT_EQ(logs.count("MapSurfaceToOutput for unknown surface"), 1u);
    EXPECT_EQ(logs.count("DeleteSurface for unknown surface"), 1u);
}

TEST_F(ClientTest, ClearCodecBitmapsArriveInRgbaAndFailuresKeepTheCaches) {
    surface(1, 64, 64);
    // A residual run of 2 pixels blue 1, green 2, red 3.
    Vec cc = {0x00, 0x00, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 2};
    send({w2s1(1, Codec1Type::ClearCodec, {4, 4, 6, 5}, cc)});
    ASSERT_EQ(calls, (std::vector<std::string>{"bitmap ClearCodec 2x1 at 4,4"}));
    EXPECT_EQ(bitmaps.back(), (Vec{3, 2, 1, 0xFF, 3, 2, 1, 0xFF}));

    calls.clear();
    send({w2s1(1, Codec1Type::ClearCodec, {0, 0, 2, 2}, {0x01, 0x00, 0xA0, 0x0F})});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(
        logs.count("ClearCodec decode failed (frame dropped, caches preserved per MS-RDPEGFX)"),
        1u);

    // AVC444 chroma only: nothing decoded, nothing logged; a bad metablock fails the PDU.
    const std::size_t before = logs.lines.size();
    send({w2s1(1, Codec1Type::Avc444, {0, 0, 2, 2}, {0, 0, 0, 0x80, 0, 0, 0, 0})});
    EXPECT_EQ(logs.lines.size(), before);
    send({w2s1(1, Codec1Type::Avc420, {0, 0, 2, 2}, {9, 0, 0, 0})});
    EXPECT_EQ(logs.count("EGFX: PDU handler error \u2014 frame dropped, session preserved"), 1u);
}

class FakeDecoder final : public H264Decoder {
  public:
    int* decodes;
    explicit FakeDecoder(int* d) : decodes(d) {}
    std::expected<DecodedFrame, DecoderError> decode(core::Bytes data) override {
        ++*decodes;
        if (!data.empty() && data[0] == 0xEE) graphics::codec_panic("test");
        DecodedFrame f{Vec(8 * 4 * 4), 8, 4};
        for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i);
        return f;
    }
};
class FakeFactory final : public H264DecoderFactory {
  public:
    int made = 0;
    int decodes = 0;
    std::unique_ptr<H264Decoder> create_decoder() override {
        ++made;
        return std::make_unique<FakeDecoder>(&decodes);
    }
};

TEST(ClientH264, RegionsAreCutFromThePictureAndAPanicDropsTheDecoder) {
    std::vector<std::string> calls;
    std::vector<Vec> bitmaps;
    LogCapture logs;
    auto factory = std::make_unique<FakeFactory>();
    FakeFactory* f = factory.get();
    GraphicsPipelineClient client{std::make_unique<Recorder>(&calls, &bitmaps), std::move(factory)};
    auto avc420 = [](std::vector<Rect16> regions, Vec h264) {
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
    };
    auto send = [&](const std::vector<GfxPdu>& pdus) {
        ASSERT_TRUE(client.process(1, wrap(bytes_of(pdus))));
    };
    send({{CreateSurfacePdu{1, 8, 4, PixelFormat::XRgb}}});
    send({{WireToSurface1Pdu{1,
                             Codec1Type::Avc420,
                             PixelFormat::XRgb,
                             {0, 0, 8, 4},
                             avc420({{1, 1, 3, 2}, {6, 3, 20, 9}}, {0, 0, 0, 1})}}});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "bitmap Avc420 2x1 at 1,1");
    EXPECT_EQ(calls[2], "bitmap Avc420 2x1 at 6,3");
    EXPECT_EQ(bitmaps[0], (Vec{36, 37, 38, 39, 40, 41, 42, 43}));
    EXPECT_EQ(client.h264_decoder_count(), 1u);

    send({{WireToSurface1Pdu{
        1, Codec1Type::Avc420, PixelFormat::XRgb, {0, 0, 8, 4}, avc420({}, {0xEE})}}});
    EXPECT_EQ(logs.count("H.264 decode PANICKED (frame dropped, per-surface decoder dropped)"), 1u);
    EXPECT_EQ(client.h264_decoder_count(), 0u);
    send({{WireToSurface1Pdu{1, Codec1Type::Avc444v2, PixelFormat::XRgb, {0, 0, 8, 4}, [&] {
                                 Vec v = {0, 0, 0, 0x40};  // luma only, the rest is the stream
                                 const Vec s = avc420({}, {1});
                                 v.insert(v.end(), s.begin(), s.end());
                                 return v;
                             }()}}});
    EXPECT_EQ(f->made, 2);
    EXPECT_EQ(calls.back(), "bitmap Avc444 8x4 at 0,0");
    // The chroma view goes through the same decoder (it is part of the luma view's H.264
    // sequence) but is never drawn: both views, then chroma only.
    const auto avc444 = [&](std::uint8_t lc, bool two) {
        const Vec s = avc420({}, {1});
        const auto n = static_cast<std::uint32_t>(s.size());
        Vec v = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0,
                 static_cast<std::uint8_t>(lc << 6)};
        v.insert(v.end(), s.begin(), s.end());
        if (two) v.insert(v.end(), s.begin(), s.end());
        return GfxPdu{WireToSurface1Pdu{1, Codec1Type::Avc444, PixelFormat::XRgb, {0, 0, 8, 4}, v}};
    };
    for (const auto& [lc, two, decodes, drawn] :
         {std::tuple{std::uint8_t{0}, true, 2, std::size_t{1}},
          {std::uint8_t{2}, false, 1, std::size_t{0}}}) {
        SCOPED_TRACE(static_cast<int>(lc));
        const int decodes_before = f->decodes;
        const std::size_t calls_before = calls.size();
        send({avc444(lc, two)});
        EXPECT_EQ(f->decodes - decodes_before, decodes);
        EXPECT_EQ(calls.size() - calls_before, drawn);
    }
    EXPECT_EQ(f->made, 2);
    send({{ResetGraphicsPdu{8, 4, {}}}});
    EXPECT_EQ(client.h264_decoder_count(), 0u);
}

TEST(RedBlueSwap, EveryVariantGivesTheSameBytes) {
    std::mt19937 rng(7);
    const SimdLevel detected = detected_simd_level();
    std::vector<SimdLevel> levels = {SimdLevel::Scalar};
    if (detected >= SimdLevel::Ssse3) levels.push_back(SimdLevel::Ssse3);
    if (detected >= SimdLevel::Avx2) levels.push_back(SimdLevel::Avx2);
    for (std::size_t len : {0u, 3u, 4u, 6u, 60u, 64u, 100u, 4099u}) {
        Vec input(len);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        for (bool opaque : {false, true}) {
            SCOPED_TRACE(testing::Message() << len << (opaque ? " opaque" : ""));
            Vec expect = input;
            swap_red_blue_with(SimdLevel::Scalar, expect, opaque);
            for (std::size_t i = 0; i + 4 <= len; i += 4) {
                ASSERT_EQ(expect[i], input[i + 2]);
                ASSERT_EQ(expect[i + 3], opaque ? 0xFF : input[i + 3]);
            }
            for (const auto level : levels) {
                set_simd_level_for_testing(level);
                Vec got = input;
                swap_red_blue(got, opaque);
                EXPECT_EQ(got, expect) << static_cast<int>(level);
            }
            set_simd_level_for_testing(std::nullopt);
        }
    }
    EXPECT_EQ(active_simd_level(), detected);
}

}  // namespace
}  // namespace tessel::egfx
