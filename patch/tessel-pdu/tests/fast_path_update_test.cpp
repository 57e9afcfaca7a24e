#include "tessel/pdu/fast_path/fast_path_update.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessel::pdu::fast_path {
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

Vec rect(std::uint16_t flags, const Vec& data,
         std::optional<std::array<std::uint16_t, 4>> header = {}) {
    Vec v;
    for (std::uint16_t f : {0, 0, 63, 63, 64, 64, 16}) put16(v, f);
    put16(v, flags);
    put16(v, static_cast<std::uint16_t>(data.size() + (header ? 8 : 0)));
    if (header) {
        for (auto h : *header) put16(v, h);
    }
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

Vec bitmap_update(std::vector<Vec> rects) {
    Vec v;
    put16(v, UPDATETYPE_BITMAP);
    put16(v, static_cast<std::uint16_t>(rects.size()));
    for (auto& r : rects) v.insert(v.end(), r.begin(), r.end());
    return v;
}

std::expected<FastPathUpdate, DecodeError> decode(UpdateCode code, const Vec& bytes) {
    core::ReadCursor cur{bytes};
    return decode_update(code, cur);
}

TEST(FastPathUpdate, BitmapRectanglesWithAndWithoutCompressedHeader) {
    const Vec body =
        bitmap_update({rect(0, {1, 2, 3}), rect(BITMAP_COMPRESSION, {9}, {{0, 1, 128, 512}}),
                       rect(BITMAP_COMPRESSION | NO_BITMAP_COMPRESSION_HDR, {7, 7})});
    auto u = decode(UpdateCode::Bitmap, body);
    ASSERT_TRUE(u) << u.error().to_string();
    const auto& rs = std::get<BitmapUpdateData>(*u).rectangles;
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].rectangle, (geometry::InclusiveRectangle{0, 0, 63, 63}));
    EXPECT_EQ(rs[0].bitmap_data.size(), 3u);
    EXPECT_FALSE(rs[0].compressed_data_header);
    ASSERT_TRUE(rs[1].compressed_data_header);
    EXPECT_EQ(rs[1].compressed_data_header->scan_width, 128);
    EXPECT_EQ(Vec(rs[1].bitmap_data.begin(), rs[1].bitmap_data.end()), Vec{9});
    EXPECT_FALSE(rs[2].compressed_data_header);
    EXPECT_EQ(rs[2].bitmap_data.size(), 2u);
}

TEST(FastPathUpdate, MalformedBodiesFailWithTheirTexts) {
    const std::string B =
        "[<tessel_pdu::bitmap::BitmapData as tessel_core::decode::Decode<'_>>::decode] ";
    const std::string P =
        "[<tessel_pdu::pointer::PointerUpdateData as tessel_core::decode::Decode<'_>>::decode] ";
    const std::string S =
        "[<tessel_pdu::surface_commands::SurfaceCommand as "
        "tessel_core::decode::Decode<'_>>::decode] ";
    const std::string U =
        "[tessel_pdu::basic_output::fast_path::FastPathUpdate::decode_cursor_with_code] ";
    auto color = [](std::uint16_t height, std::uint16_t and_len, std::uint16_t xor_len) {
        Vec v;
        for (std::uint16_t f : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{1},
                                std::uint16_t{2}, height, and_len, xor_len}) {
            put16(v, f);
        }
        v.resize(v.size() + and_len + xor_len);
        return v;
    };
    Vec unknown_cmd;
    put16(unknown_cmd, 0x0002);
    struct Case {
        UpdateCode code;
        Vec bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {UpdateCode::Bitmap, bitmap_update({rect(BITMAP_COMPRESSION, {1}, {{1, 1, 4, 4}})}),
         B + "invalid `cbCompFirstRowSize`: invalid first row size"},
        {UpdateCode::Bitmap, bitmap_update({rect(BITMAP_COMPRESSION, {1}, {{0, 1, 6, 4}})}),
         B + "invalid `cbScanWidth`: The width of the bitmap must be divisible by 4"},
        {UpdateCode::Bitmap,
         {0x01, 0x00, 0xFF, 0xFF},
         "[<tessel_pdu::bitmap::BitmapUpdateData as tessel_core::decode::Decode<'_>>::decode] not "
         "enough "
         "bytes provided to decode: received 0 bytes, expected 1179630 bytes"},
        {UpdateCode::ColorPointer, color(0, 4, 12),
         P + "invalid `height`: pointer height cannot be zero"},
        {UpdateCode::ColorPointer, color(2, 4, 10),
         P + "invalid `mask`: pointer mask scanlines should be aligned to 16 bits"},
        {UpdateCode::SurfaceCommands, unknown_cmd,
         S + "invalid `cmdType`: invalid surface command"},
        {UpdateCode::Orders, {}, U + "invalid `updateCode`: unsupported fast-path update code"},
        {UpdateCode::Synchronize,
         {},
         U + "invalid `updateCode`: unsupported fast-path update code"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.code, c.bytes);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    auto ok = decode(UpdateCode::ColorPointer, color(2, 4, 12));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(std::get<ColorPointerAttribute>(*ok).xor_mask.size(), 12u);
}

TEST(FastPathUpdate, SurfaceCommandsInStreamOrder) {
    Vec v;
    put16(v, 0x0001);  // set surface bits
    for (std::uint16_t f : {0, 0, 64, 64}) put16(v, f);
    v.insert(v.end(), {32, 0x00, 0, 0});  // bpp, flags, reserved, codec 0
    put16(v, 64);
    put16(v, 64);
    put32(v, 2);
    v.insert(v.end(), {0xAA, 0xBB});
    put16(v, 0x0006);  // stream surface bits with the extended header
    for (std::uint16_t f : {100, 100, 164, 164}) put16(v, f);
    v.insert(v.end(), {32, 0x01, 0, 3});
    put16(v, 64);
    put16(v, 64);
    put32(v, 1);
    v.insert(v.end(), 24, 0);
    v.push_back(0xCC);
    put16(v, 0x0004);  // frame marker end, id 5
    put16(v, 1);
    put32(v, 5);
    put16(v, 0x0004);  // frame marker begin without id
    put16(v, 0);
    auto u = decode(UpdateCode::SurfaceCommands, v);
    ASSERT_TRUE(u) << u.error().to_string();
    const auto& cmds = std::get<SurfaceCommands>(*u).commands;
    ASSERT_EQ(cmds.size(), 4u);
    const auto& set = std::get<SurfaceBits>(cmds[0]);
    EXPECT_FALSE(set.stream);
    EXPECT_EQ(set.right, 64);
    EXPECT_EQ(set.bitmap.data.size(), 2u);
    const auto& stream = std::get<SurfaceBits>(cmds[1]);
    EXPECT_TRUE(stream.stream);
    EXPECT_EQ(stream.bitmap.codec_id, 3);
    EXPECT_EQ(Vec(stream.bitmap.data.begin(), stream.bitmap.data.end()), Vec{0xCC});
    EXPECT_EQ(std::get<FrameMarkerPdu>(cmds[2]).frame_id, 5u);
    EXPECT_EQ(std::get<FrameMarkerPdu>(cmds[2]).frame_action, FrameAction::End);
    EXPECT_FALSE(std::get<FrameMarkerPdu>(cmds[3]).frame_id);

    for (std::size_t n = 1; n < v.size(); ++n) {
        // Cut anywhere: a clean result or a clean error, never a read past the end.
        core::ReadCursor cur{std::span(v).first(n)};
        (void)decode_update(UpdateCode::SurfaceCommands, cur);
    }
}

TEST(FastPathUpdate, PointerBodies) {
    auto pos = decode(UpdateCode::PointerPosition, Vec{1, 0, 2, 0});
    ASSERT_TRUE(pos);
    EXPECT_EQ(std::get<Point16>(*pos), (Point16{1, 2}));
    EXPECT_TRUE(std::holds_alternative<HiddenPointer>(*decode(UpdateCode::HiddenPointer, {})));
    EXPECT_EQ(
        std::get<CachedPointerAttribute>(*decode(UpdateCode::CachedPointer, Vec{7, 0})).cache_index,
        7);
    Vec large;
    for (std::uint16_t f : {32, 3, 1, 1, 96, 2}) put16(large, f);
    put32(large, 24);   // and mask: 2 rows of 12 bytes
    put32(large, 768);  // xor mask: 2 rows of 384 bytes
    large.resize(large.size() + 24 + 768);
    auto lp = decode(UpdateCode::LargePointer, large);
    ASSERT_TRUE(lp) << lp.error().to_string();
    EXPECT_EQ(std::get<LargePointerAttribute>(*lp).xor_mask.size(), 768u);
    large.pop_back();
    EXPECT_FALSE(decode(UpdateCode::LargePointer, large));
}

Vec recorded(const char* name) {
    std::ifstream in(
        std::string(TOLVARIN_SOURCE_DIR) + "/patch/tessel-pdu/fuzz/corpus/fast_path/" + name,
        std::ios::binary);
    return Vec(std::istreambuf_iterator<char>(in), {});
}

// Frames recorded from xrdp: a synchronize update (refused by code, as the session expects) and
// a 32x32 colour pointer with 24-bit XOR data.
TEST(FastPathUpdate, DecodesFramesRecordedFromXrdp) {
    const Vec sync = recorded("xrdp_synchronize.bin");
    ASSERT_EQ(sync.size(), 6u);
    core::ReadCursor sc{sync};
    ASSERT_TRUE(FastPathHeader::decode(sc));
    auto su = FastPathUpdatePdu::decode(sc);
    ASSERT_TRUE(su);
    EXPECT_EQ(su->update_code, UpdateCode::Synchronize);
    core::ReadCursor sb{su->data};
    EXPECT_FALSE(decode_update(su->update_code, sb));

    const Vec frame = recorded("xrdp_pointer.bin");
    ASSERT_EQ(frame.size(), 3223u);
    core::ReadCursor cur{frame};
    auto header = FastPathHeader::decode(cur);
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->data_length, 3220u);
    auto update = FastPathUpdatePdu::decode(cur);
    ASSERT_TRUE(update) << update.error().to_string();
    EXPECT_TRUE(cur.is_empty());
    EXPECT_EQ(update->update_code, UpdateCode::NewPointer);
    EXPECT_EQ(update->fragmentation, Fragmentation::Single);
    core::ReadCursor body{update->data};
    auto decoded = decode_update(update->update_code, body);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const auto& p = std::get<PointerAttribute>(*decoded);
    EXPECT_EQ(p.xor_bpp, 24);
    EXPECT_EQ(p.color_pointer.cache_index, 1);
    EXPECT_EQ(p.color_pointer.hot_spot, (Point16{15, 16}));
    EXPECT_EQ(p.color_pointer.width, 32);
    EXPECT_EQ(p.color_pointer.height, 32);
    EXPECT_EQ(p.color_pointer.xor_mask.size(), 32u * 32u * 3u);
    EXPECT_EQ(p.color_pointer.and_mask.size(), 32u * 4u);
}

}  // namespace
}  // namespace tessel::pdu::fast_path
