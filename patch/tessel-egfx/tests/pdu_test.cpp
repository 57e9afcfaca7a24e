#include "tessel/egfx/pdu/cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/codec.hpp"
#include "tessel/egfx/pdu/avc.hpp"

namespace tessel::egfx::pdu {
namespace {

using Vec = std::vector<std::uint8_t>;

void put16(Vec& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(Vec& v, std::uint32_t x) {
    put16(v, static_cast<std::uint16_t>(x));
    put16(v, static_cast<std::uint16_t>(x >> 16));
}
Vec header(std::uint16_t cmd, std::uint32_t length) {
    Vec v;
    put16(v, cmd);
    put16(v, 0);
    put32(v, length);
    return v;
}
Vec pdu(std::uint16_t cmd, const Vec& body) {
    Vec v = header(cmd, static_cast<std::uint32_t>(body.size() + 8));
    v.insert(v.end(), body.begin(), body.end());
    return v;
}
Vec reset_graphics(std::uint32_t width, std::uint32_t height, std::uint32_t monitors) {
    Vec body;
    put32(body, width);
    put32(body, height);
    put32(body, monitors);
    for (std::uint32_t i = 0; i < monitors; ++i) {
        for (int k = 0; k < 4; ++k) put32(body, 10 * i + k);
        put32(body, i == 0 ? 1 : 0);
    }
    body.resize(340 - 8, 0);
    return pdu(0x000E, body);
}

std::string error_of(const Vec& bytes) {
    core::ReadCursor cur{bytes};
    auto r = GfxPdu::decode(cur);
    if (r) return "ok";
    EXPECT_EQ(cur.pos(), 0u) << "a failed decode must not consume";
    return r.error().to_string();
}

TEST(GfxPduDecode, RefusesMalformedHeadersAndBodiesWithTheirContext) {
    Vec w2s1_bad_codec = {1, 0, 0x09, 0, 0x20, 0, 0, 0, 0, 4, 0, 4, 0, 0, 0, 0, 0};
    Vec w2s2_bad_codec = {1, 0, 0x03, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0};
    Vec create_bad_format = {1, 0, 64, 0, 64, 0, 0x22};
    Vec solid_fill_short = {1, 0, 1, 2, 3, 4, 3, 0};
    solid_fill_short.resize(solid_fill_short.size() + 16, 0);
    Vec end_frame_body = {1, 0, 0, 0};
    Vec long_header = header(0x000C, 4096);
    long_header.insert(long_header.end(), end_frame_body.begin(), end_frame_body.end());

    struct Case {
        const char* what;
        Vec bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"short header",
         {0x0C, 0, 0, 0, 12, 0, 0},
         "[<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::decode::Decode<'_>>::decode] not "
         "enough bytes provided to decode: received 7 bytes, expected 8 bytes"},
        {"length 7", header(0x000C, 7),
         "[<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::decode::Decode<'_>>::decode::{{"
         "closure}}] invalid `Length`: GFX PDU length is too small"},
        {"type 0x0014", pdu(0x0014, {}),
         "[<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::decode::Decode<'_>>::decode] invalid "
         "`Type`: Unknown GFX PDU type"},
        {"type 0x0019", pdu(0x0019, {}),
         "[<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::decode::Decode<'_>>::decode] invalid "
         "`Type`: Unknown GFX PDU type"},
        {"pduLength past the data", long_header,
         "[<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::decode::Decode<'_>>::decode] not "
         "enough bytes provided to decode: received 4 bytes, expected 4088 bytes"},
        {"pduLength shorter than the fields", pdu(0x000C, {1, 0}),
         "[<tessel_egfx::pdu::cmd::EndFramePdu as tessel_core::decode::Decode<'_>>::decode] not "
         "enough bytes provided to decode: received 2 bytes, expected 4 bytes"},
        {"WireToSurface1 codec 9", pdu(0x0001, w2s1_bad_codec),
         "[<tessel_egfx::pdu::cmd::WireToSurface1Pdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `Codec1Type`: invalid codec type"},
        {"WireToSurface2 codec 3", pdu(0x0002, w2s2_bad_codec),
         "[<tessel_egfx::pdu::cmd::WireToSurface2Pdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `Codec2Type`: invalid codec type"},
        {"CreateSurface format 0x22", pdu(0x0009, create_bad_format),
         "[<tessel_egfx::pdu::cmd::CreateSurfacePdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `PixelFormat`: invalid pixel format"},
        {"SolidFill count 3 with 16 bytes", pdu(0x0004, solid_fill_short),
         "[<tessel_egfx::pdu::cmd::SolidFillPdu as tessel_core::decode::Decode<'_>>::decode] not "
         "enough bytes provided to decode: received 16 bytes, expected 24 bytes"},
        {"ResetGraphics width 32767", reset_graphics(32767, 100, 1),
         "[<tessel_egfx::pdu::cmd::ResetGraphicsPdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `width`: invalid reset graphics width"},
        {"ResetGraphics height 32767", reset_graphics(100, 32767, 1),
         "[<tessel_egfx::pdu::cmd::ResetGraphicsPdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `height`: invalid reset graphics height"},
        {"ResetGraphics 17 monitors", reset_graphics(100, 100, 17),
         "[<tessel_egfx::pdu::cmd::ResetGraphicsPdu as tessel_core::decode::Decode<'_>>::decode] "
         "invalid `monitor_count`: invalid reset graphics monitor count"},
        {"ResetGraphics width 32766", reset_graphics(32766, 100, 1), "ok"},
        {"ResetGraphics 16 monitors", reset_graphics(100, 100, 16), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.bytes), c.error);
    }
}

TEST(GfxPduDecode, ThePduEndsWherePduLengthSays) {
    // An EndFrame with 4 trailing bytes inside its pduLength, then a StartFrame.
    Vec chunk = pdu(0x000C, {7, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD});
    const std::uint32_t ts = (1u << 22) | (1u << 16) | (3u << 10) | 5u;
    Vec start;
    put32(start, ts);
    put32(start, 8);
    const Vec second = pdu(0x000B, start);
    chunk.insert(chunk.end(), second.begin(), second.end());
    const Vec resets = [] {
        Vec two = reset_graphics(800, 600, 1);
        const Vec b = reset_graphics(1024, 768, 2);
        two.insert(two.end(), b.begin(), b.end());
        return two;
    }();
    chunk.insert(chunk.end(), resets.begin(), resets.end());

    core::ReadCursor cur{chunk};
    auto end = GfxPdu::decode(cur);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(std::get<EndFramePdu>(end->value).frame_id, 7u);
    EXPECT_EQ(cur.pos(), 16u);
    auto sf = GfxPdu::decode(cur);
    ASSERT_TRUE(sf) << sf.error();
    EXPECT_EQ(std::get<StartFramePdu>(sf->value).timestamp, (Timestamp{5, 3, 1, 1}));
    auto r1 = GfxPdu::decode(cur);
    auto r2 = GfxPdu::decode(cur);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(std::get<ResetGraphicsPdu>(r2->value).monitors.size(), 2u);
    EXPECT_TRUE(cur.is_empty());
}

TEST(GfxPduEncode, EveryPduRoundTripsAtItsSize) {
    const std::vector<GfxPdu> pdus = {
        {WireToSurface1Pdu{1, Codec1Type::ClearCodec, PixelFormat::ARgb, {1, 2, 3, 4}, {9, 8}}},
        {WireToSurface2Pdu{2, CODEC2_REMOTEFX_PROGRESSIVE, 77, PixelFormat::XRgb, {1, 2, 3}}},
        {DeleteEncodingContextPdu{3, 99}},
        {SolidFillPdu{4, {1, 2, 3, 0xFF}, {{0, 0, 8, 8}, {8, 8, 16, 16}}}},
        {SurfaceToSurfacePdu{1, 2, {0, 0, 4, 4}, {{5, 6}, {7, 8}}}},
        {SurfaceToCachePdu{1, 0x1122334455667788ull, 5, {0, 0, 64, 64}}},
        {CacheToSurfacePdu{5, 1, {{1, 1}}}},
        {EvictCacheEntryPdu{5}},
        {CreateSurfacePdu{1, 1920, 1080, PixelFormat::XRgb}},
        {DeleteSurfacePdu{1}},
        {StartFramePdu{{999, 59, 59, 23}, 42}},
        {EndFramePdu{42}},
        {FrameAcknowledgePdu{{QueueDepth::Kind::Suspend, 0}, 42, 43}},
        {ResetGraphicsPdu{1920, 1080, {{0, 0, 1919, 1079, 1}}}},
        {MapSurfaceToOutputPdu{1, 10, 20}},
        {CacheImportOfferPdu{{{1, 2}, {3, 4}}}},
        {CacheImportReplyPdu{{1, 2, 3}}},
        {CapabilitiesAdvertisePdu{{CapabilitySet::with_flags(CapabilityVersion::V8, 1),
                                   CapabilitySet{CapabilityVersion::V10_1, 0, {}},
                                   CapabilitySet{CapabilityVersion::Unknown, 0, {1, 2, 3}}}}},
        {CapabilitiesConfirmPdu{CapabilitySet::with_flags(CapabilityVersion::V10_7, 0x80)}},
        {MapSurfaceToWindowPdu{1, 0xABCDEF, 640, 480}},
        {QoeFrameAcknowledgePdu{1, 2, 3, 4}},
        {MapSurfaceToScaledOutputPdu{1, 2, 3, 4, 5}},
        {MapSurfaceToScaledWindowPdu{1, 2, 3, 4, 5, 6}},
    };
    ASSERT_EQ(pdus.size(), 23u);
    for (const auto& p : pdus) {
        SCOPED_TRACE(p.value.index());
        auto bytes = core::encode_vec(p);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(bytes->size(), p.size());
        core::ReadCursor cur{*bytes};
        auto back = GfxPdu::decode(cur);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, p);
        EXPECT_TRUE(cur.is_empty());
    }
    EXPECT_EQ(GfxPdu{ResetGraphicsPdu{}}.size(), 340u);
}

TEST(GfxPduEncode, CapabilitiesAdvertiseBytesAndCountLimits) {
    auto bytes = core::encode_vec(
        CapabilitiesAdvertisePdu{{CapabilitySet::with_flags(CapabilityVersion::V8, 0x2)}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (Vec{0x12, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04,
                           0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));

    SolidFillPdu fill;
    fill.rectangles.resize(65'536);
    auto too_many = core::encode_vec(fill);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().to_string(),
              "[<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::encode::Encode>::encode] invalid "
              "`nRect`: too many elements");

    Vec small(10);
    core::WriteCursor cur{small};
    auto no_room = EndFramePdu{1}.encode(cur);
    ASSERT_FALSE(no_room);
    EXPECT_EQ(no_room.error().kind_as<core::NotEnoughBytes>()->expected, 12u);
}

TEST(CapabilitySetDecode, VersionsAndDataLengths) {
    auto decode = [](const Vec& v) { return core::decode<CapabilitySet>(v); };
    Vec unknown = {0x02, 0x07, 0x0A, 0x00, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    auto u = decode(unknown);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->version, CapabilityVersion::Unknown);
    EXPECT_EQ(u->raw, (Vec{1, 2, 3, 4, 5, 6}));

    Vec above = {0x03, 0x07, 0x0A, 0x00, 0, 0, 0, 0};
    ASSERT_FALSE(decode(above));
    EXPECT_NE(decode(above).error().to_string().find("invalid capability version"),
              std::string::npos);

    Vec v10_7 = {0x01, 0x07, 0x0A, 0x00, 8, 0, 0, 0, 0x80, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0x55};
    core::ReadCursor cur{v10_7};
    auto s = CapabilitySet::decode(cur);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags, caps_flags::SCALEDMAP_DISABLE);
    EXPECT_EQ(cur.len(), 1u);

    Vec v10_1_short = {0x00, 0x01, 0x0A, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_FALSE(decode(v10_1_short));
    EXPECT_EQ(decode(v10_1_short).error().kind_as<core::NotEnoughBytes>()->expected, 16u);
}

TEST(CommonTypes, TimestampQueueDepthAndQuantQuality) {
    EXPECT_EQ(Timestamp::from_u32((1u << 22) | (1u << 16) | (3u << 10) | 5u),
              (Timestamp{5, 3, 1, 1}));
    EXPECT_FALSE((Timestamp{1024, 0, 0, 0}.to_u32()));
    EXPECT_FALSE((Timestamp{0, 64, 0, 0}.to_u32()));
    EXPECT_EQ(*(Timestamp{1023, 63, 63, 1023}.to_u32()), 0xFFFF'FFFFu);

    EXPECT_EQ(QueueDepth::from_u32(0).kind, QueueDepth::Kind::Unavailable);
    EXPECT_EQ(QueueDepth::from_u32(0xFFFF'FFFF).kind, QueueDepth::Kind::Suspend);
    EXPECT_EQ(QueueDepth::from_u32(7), (QueueDepth{QueueDepth::Kind::Count, 7}));

    auto q = core::decode<QuantQuality>(Vec{0x9A, 55});
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (QuantQuality{true, 26, 55}));
}

TEST(AvcMetablocks, RegionsStreamsAndEncodings) {
    Vec avc420;
    put32(avc420, 1);
    for (std::uint16_t x : {0, 0, 64, 64}) put16(avc420, x);
    avc420.push_back(0x16);
    avc420.push_back(100);
    avc420.insert(avc420.end(), {0, 0, 0, 1, 0x67});
    {
        core::ReadCursor cur{avc420};
        auto s = Avc420BitmapStream::decode(cur);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->rectangles.size(), 1u);
        EXPECT_EQ(s->data.size(), 5u);
    }
    {
        Vec huge;
        put32(huge, 0x1000'0000);
        core::ReadCursor cur{huge};
        auto s = Avc420BitmapStream::decode(cur);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().kind_as<core::NotEnoughBytes>());
    }
    auto avc444 = [&](std::uint32_t lc, std::uint32_t size, bool twice) {
        Vec v;
        put32(v, lc << 30 | size);
        v.insert(v.end(), avc420.begin(), avc420.end());
        if (twice) v.insert(v.end(), avc420.begin(), avc420.end());
        core::ReadCursor cur{v};
        return Avc444BitmapStream::decode(cur);
    };
    const auto n = static_cast<std::uint32_t>(avc420.size());
    auto both = avc444(0, n, true);
    ASSERT_TRUE(both) << both.error();
    ASSERT_TRUE(both->stream2);
    EXPECT_EQ(both->stream1.data.size(), 5u);
    auto luma_rest = avc444(1, 0, false);
    ASSERT_TRUE(luma_rest);
    EXPECT_FALSE(luma_rest->stream2);
    auto bad = avc444(0, 0, false);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("invalid encoding"), std::string::npos);
    auto reserved = avc444(3, n, false);
    ASSERT_FALSE(reserved);
    EXPECT_NE(reserved.error().to_string().find("reserved encoding value"), std::string::npos);
}

}  // namespace
}  // namespace tessel::egfx::pdu
