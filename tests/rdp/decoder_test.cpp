// The session's fast-path decoder: bitmap jobs (row order, truncation, clipping), Surface
// Commands with their acknowledgements, RemoteFX tile jobs, and the buffer slots.
#include "rdp/decoder/decoder.hpp"

#include <gtest/gtest.h>

#include "../../patch/tessel-session/tests/rfx_messages.hpp"
#include "support/log_capture.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/frame_ack.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tolvarin::rdp::decoder {
namespace {

using Vec = std::vector<std::uint8_t>;
using tessel::pdu::fast_path::UpdateCode;
using Writer = tessel::session::testing::RfxWriter;

void u16(Vec& v, std::uint16_t x) {
    v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)});
}
void u32(Vec& v, std::uint32_t x) {
    u16(v, std::uint16_t(x)), u16(v, std::uint16_t(x >> 16));
}

struct Rect {
    std::uint16_t left, top, right, bottom, width, height, bpp;
    bool compressed;
    Vec data;
};
// A fast-path Bitmap update body.
Vec bitmap_update(const std::vector<Rect>& rects) {
    Vec v;
    u16(v, 1);
    u16(v, static_cast<std::uint16_t>(rects.size()));
    for (const auto& r : rects) {
        for (auto x : {r.left, r.top, r.right, r.bottom, r.width, r.height, r.bpp}) u16(v, x);
        u16(v, r.compressed ? 0x0401 : 0);  // compressed without the extra header
        u16(v, static_cast<std::uint16_t>(r.data.size()));
        v.insert(v.end(), r.data.begin(), r.data.end());
    }
    return v;
}
Vec frame_marker(std::uint16_t action, std::optional<std::uint32_t> id) {
    Vec v;
    u16(v, 0x0004);
    u16(v, action);
    if (id) u32(v, *id);
    return v;
}
Vec surface_bits(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b, const Vec& rfx,
                 std::uint8_t codec = 3) {
    Vec v;
    u16(v, 0x0001);
    for (auto x : {l, t, r, b}) u16(v, x);
    v.insert(v.end(), {32, 0, 0, codec});
    u16(v, static_cast<std::uint16_t>(r - l));
    u16(v, static_cast<std::uint16_t>(b - t));
    u32(v, static_cast<std::uint32_t>(rfx.size()));
    v.insert(v.end(), rfx.begin(), rfx.end());
    return v;
}
Vec concat(std::initializer_list<Vec> parts) {
    Vec v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

DecodedTile decode_one(const Rect& r) {
    SessionBufferPool pool;
    auto work = decode_fast_path_update(UpdateCode::Bitmap, bitmap_update({r}), pool);
    EXPECT_TRUE(work && *work && (*work)->jobs.size() == 1);
    auto tile = bitmap_to_rgba((*work)->jobs[0], (*work)->buffers[0]);
    EXPECT_TRUE(tile) << tile.error().to_string();
    return tile ? std::move(*tile) : DecodedTile{};
}

TEST(FastPathBitmaps, RowsComeOutTopDownAndMissingRowsAreZero) {
    testing::LogCapture logs;
    struct Case {
        const char* name;
        Rect rect;
        Vec pixels;
        std::size_t truncation_warnings;
    };
    const Case cases[] = {
        // Bottom row first in the data.
        {"32 bpp",
         {0, 0, 0, 1, 1, 2, 32, false, {1, 2, 3, 0, 4, 5, 6, 0}},
         {6, 5, 4, 255, 3, 2, 1, 255},
         0},
        {"24 bpp",
         {0, 0, 0, 1, 1, 2, 24, false, {1, 2, 3, 4, 5, 6}},
         {6, 5, 4, 255, 3, 2, 1, 255},
         0},
        {"24 bpp one row short",
         {0, 0, 0, 1, 1, 2, 24, false, {1, 2, 3}},
         {0, 0, 0, 0, 3, 2, 1, 255},
         1},
        {"16 bpp",
         {0, 0, 0, 1, 1, 2, 16, false, {0x00, 0xF8, 0x1F, 0x00}},
         {0, 0, 255, 255, 255, 0, 0, 255},
         1},
        {"16 bpp odd length",
         {0, 0, 0, 1, 1, 2, 16, false, {0x00, 0xF8, 0x1F}},
         {0, 0, 0, 0, 255, 0, 0, 255},
         2},
        {"15 bpp long data",
         {0, 0, 0, 0, 1, 1, 15, false, {0xFF, 0x7F, 9, 9, 9}},
         {255, 255, 255, 255},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedTile tile = decode_one(c.rect);
        EXPECT_EQ(tile.pixels, c.pixels);
        EXPECT_EQ(tile.pixels.size(), std::size_t{tile.width} * tile.height * 4);
        EXPECT_EQ(logs.count("Truncated bitmap row"), c.truncation_warnings);
    }
}

TEST(FastPathBitmaps, PaddedColumnsPastTheDestinationAreCut) {
    // Width 4 (padded) for a destination three pixels wide and one high.
    Vec data;
    for (std::uint8_t i = 0; i < 8; ++i) data.insert(data.end(), {i, i, i, 0});
    const DecodedTile tile = decode_one({10, 20, 12, 20, 4, 2, 32, false, data});
    EXPECT_EQ(tile.width, 3);
    EXPECT_EQ(tile.height, 1);
    EXPECT_EQ(tile.pixels, (Vec{4, 4, 4, 255, 5, 5, 5, 255, 6, 6, 6, 255}));
    EXPECT_EQ(tile.x, 10);
    EXPECT_EQ(tile.y, 20);
}

TEST(FastPathBitmaps, PlanarRleAndRefusals) {
    // Raw planar, no alpha: red, green, blue planes of 1 × 2 (bottom row first), pad byte.
    const DecodedTile planar =
        decode_one({0, 0, 0, 1, 1, 2, 32, true, {0x20, 1, 2, 3, 4, 5, 6, 0}});
    EXPECT_EQ(planar.pixels, (Vec{2, 4, 6, 255, 1, 3, 5, 255}));

    SessionBufferPool pool;
    struct Case {
        Rect rect;
        const char* error;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 1, 1, 8, false, {1}}, "Unsupported uncompressed bitmap bpp=8"},
        {{0, 0, 0, 0, 1, 1, 8, true, {0x81, 0x05}},
         "8bpp palette bitmap not supported in fast path"},
        {{0, 0, 0, 0, 1, 1, 32, true, {0x20}}, "BitmapStreamDecoder: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto work = decode_fast_path_update(UpdateCode::Bitmap, bitmap_update({c.rect}), pool);
        ASSERT_TRUE(work && *work);
        auto tile = bitmap_to_rgba((*work)->jobs[0], (*work)->buffers[0]);
        ASSERT_FALSE(tile);
        EXPECT_TRUE(tile.error().to_string().starts_with(std::string("Unknown error: ") + c.error))
            << tile.error().to_string();
    }
    // Empty rectangles make no job; a body that does not decode is a "PDU decode" error.
    auto none = decode_fast_path_update(UpdateCode::Bitmap,
                                        bitmap_update({{0, 0, 0, 0, 0, 5, 32, false, {}}}), pool);
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->jobs.empty());
    auto bad = decode_fast_path_update(UpdateCode::Bitmap, Vec{1, 0, 5}, pool);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().to_string().starts_with("Unknown error: PDU decode: "));
}

Vec expected_ack(const DecoderState& s, std::uint32_t frame) {
    tessel::core::WriteBuf out;
    tessel::pdu::rdp::ShareDataHeader ack{
        .pdu = tessel::pdu::rdp::ShareDataPdu{tessel::pdu::FrameAcknowledgePdu{frame}},
        .stream_priority = tessel::pdu::rdp::StreamPriority::Medium,
        .compression_flags = {},
        .compression_type = tessel::pdu::rdp::CompressionType::K8};
    EXPECT_TRUE(tessel::pdu::rdp::encode_share_control(s.user_channel_id, s.io_channel_id,
                                                       s.share_id, std::move(ack), out));
    return {out.filled().begin(), out.filled().end()};
}

TEST(SurfaceCommands, FrameEndsAreAcknowledgedWithTheShareId) {
    DecoderState state;
    state.session_id = "s1";
    state.user_channel_id = 1007;
    state.io_channel_id = 1003;
    state.share_id = 0x103EA;
    SessionBufferPool pool;
    auto begin = decode_surface_bits(state, UpdateCode::SurfaceCommands, frame_marker(0, 7), pool);
    ASSERT_TRUE(begin);
    EXPECT_FALSE(*begin);
    auto end =
        decode_surface_bits(state, UpdateCode::SurfaceCommands,
                            concat({frame_marker(1, 7), frame_marker(1, std::nullopt)}), pool);
    ASSERT_TRUE(end && *end);
    EXPECT_TRUE((*end)->frames.empty());
    EXPECT_EQ((*end)->response, concat({expected_ack(state, 7), expected_ack(state, 0)}));
    DecoderState zero = state;
    zero.share_id = 0;
    EXPECT_NE(expected_ack(zero, 7), expected_ack(state, 7)) << "the share id is on the wire";
}

TEST(SurfaceCommands, RemoteFxFramesBecomeTilesClippedToTheDestination) {
    testing::LogCapture logs;
    DecoderState state;
    state.session_id = "s1";
    state.user_channel_id = 1007;
    SessionBufferPool pool;
    const Vec rfx =
        Writer()
            .headers(100, 64)
            .frame(0, {{0, 0, 100, 64}},
                   {Writer::TileSpec{.x = 0}, Writer::TileSpec{.x = 1}, Writer::TileSpec{.x = 2}})
            .bytes();
    auto work = decode_surface_bits(state, UpdateCode::SurfaceCommands,
                                    concat({surface_bits(5, 5, 5, 9, rfx),
                                            surface_bits(0, 0, 100, 64, rfx), frame_marker(1, 2)}),
                                    pool);
    ASSERT_TRUE(work && *work) << (work ? "" : work.error().to_string());
    EXPECT_EQ(logs.count("Skipping SurfaceBits with invalid dest rect: l=5 t=5 r=5 b=9, id: s1"),
              1u);
    ASSERT_EQ((*work)->frames.size(), 1u);
    EXPECT_EQ(state.channel_width, 100);
    auto& frame = (*work)->frames[0];
    ASSERT_EQ(frame.tiles.size(), 3u);
    auto full = decode_rfx_tile(frame.shared, frame.tiles[0], frame.buffers[0]);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 64);
    EXPECT_EQ(full->pixels.size(), 16'384u);
    EXPECT_FALSE(frame.buffers[0]) << "a whole tile keeps the slot's buffer";
    EXPECT_EQ((Vec{full->pixels.begin(), full->pixels.begin() + 4}), (Vec{128, 128, 128, 255}));
    auto part = decode_rfx_tile(frame.shared, frame.tiles[1], frame.buffers[1]);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->x, 64);
    EXPECT_EQ(part->width, 36);
    EXPECT_EQ(part->pixels.size(), 36u * 64 * 4);
    EXPECT_TRUE(frame.buffers[1]) << "a cropped tile leaves the buffer for recycling";
    EXPECT_FALSE(decode_rfx_tile(frame.shared, frame.tiles[2], frame.buffers[2]));

    // A bad quant index and an arena slice out of bounds skip the tile with a warning.
    RfxTileJob job = frame.tiles[0];
    job.quant_cr = 1;
    std::optional<PixelBuffer> slot;
    EXPECT_FALSE(decode_rfx_tile(frame.shared, job, slot));
    EXPECT_EQ(logs.count("RFX tile skipped: invalid cr_quant_index 1"), 1u);
    job = frame.tiles[0];
    job.cb_offset = 1'000;
    EXPECT_FALSE(decode_rfx_tile(frame.shared, job, slot));
    EXPECT_EQ(logs.count("RFX tile skipped: arena slice OOB at (0, 0)"), 1u);
}

TEST(SurfaceCommands, AFailureDiscardsTheWholeUpdate) {
    DecoderState state;
    state.user_channel_id = 1007;
    SessionBufferPool pool;
    const Vec no_tiles =
        Writer().sync().frame_begin(0).region({{0, 0, 64, 64}}).frame_end().bytes();
    auto r = decode_surface_bits(
        state, UpdateCode::SurfaceCommands,
        concat({frame_marker(1, 1),
                surface_bits(0, 0, 64, 64, Writer().sync().frame(0, {}, {{}}).bytes()),
                surface_bits(0, 0, 64, 64, no_tiles)}),
        pool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Unknown error: Expected RFX TileSet block");
    EXPECT_EQ(pool.small.buffers.size(), 1u) << "the built frame's buffer went back to the pool";
}

TEST(DecoderBuffers, SlotsAndPoolReuse) {
    SessionBufferPool pool;
    PixelBuffer small(10, 7);
    pool.small.buffers.push_back(PixelBuffer(20'000, 1));
    pool.small.buffers.push_back(std::move(small));
    auto buffers = prepare_tile_buffers(3, pool);
    ASSERT_EQ(buffers.size(), 3u);
    for (const auto& b : buffers) EXPECT_EQ(b->size(), 16'384u);
    EXPECT_EQ((*buffers[0])[0], 7) << "newest first, grown with zeros";
    EXPECT_EQ((*buffers[0])[10], 0);
    EXPECT_EQ((*buffers[1])[0], 1);
    EXPECT_TRUE(pool.small.buffers.empty());

    DecoderState state;
    store_frame_buffer(state, Vec(5), true);
    store_frame_buffer(state, Vec(6), false);
    EXPECT_EQ(state.frame_buffers[0]->size(), 5u);
    EXPECT_EQ(state.frame_buffers[1]->size(), 6u);

    testing::LogCapture logs;
    note_codec(state, "Bitmap");
    note_codec(state, "Bitmap");
    note_codec(state, "RemoteFX");
    EXPECT_EQ(logs.count("RDP session codec: "), 2u);
}

}  // namespace
}  // namespace tolvarin::rdp::decoder
