// RemoteFX messages made by xrdp's own encoder, of pictures whose pixels are known, through the
// application's two classic RemoteFX paths: the session's fast-path decoder (Surface Commands
// parsed into tile jobs, each tile decoded on its own) and the graphics pipeline's renderer (a
// WireToSurface1 PDU of the RemoteFX codec through the pipeline client). Both must come close
// to the source in PSNR; with red and blue exchanged they must not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "rdp/decoder/decoder.hpp"
#include "rdp/egfx/handler.hpp"
#include "support/rfx_encoder/rfx_encoder.hpp"
#include "tessel/core/codec.hpp"

namespace tolvarin::rdp {
namespace {

namespace gen = testing::rfx_encoder;
namespace gfx = tessel::egfx::pdu;
using Vec = std::vector<std::uint8_t>;

void put(Vec& v, std::uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A Surface Commands body: the message as surface bits of the RemoteFX codec over the whole
// picture, then a frame end.
Vec surface_commands(const Vec& rfx, std::uint16_t w, std::uint16_t h) {
    Vec v;
    put(v, 0x0001, 2);
    for (std::uint16_t e : {std::uint16_t{0}, std::uint16_t{0}, w, h}) put(v, e, 2);
    v.insert(v.end(), {32, 0, 0, 3});
    put(v, w, 2), put(v, h, 2), put(v, rfx.size(), 4);
    v.insert(v.end(), rfx.begin(), rfx.end());
    put(v, 0x0004, 2), put(v, 1, 2), put(v, 1, 4);
    return v;
}

// A ZGFX envelope of raw segments of at most 65,535 bytes.
Vec zgfx_raw(const Vec& data) {
    Vec v = {0xE1, 0, 0};
    std::size_t count = 0;
    put(v, data.size(), 4);
    for (std::size_t at = 0; at < data.size(); at += 65'535, ++count) {
        const std::size_t n = std::min<std::size_t>(65'535, data.size() - at);
        put(v, n + 1, 4);
        v.push_back(0x04);
        v.insert(v.end(), data.begin() + at, data.begin() + at + n);
    }
    v[1] = static_cast<std::uint8_t>(count);
    v[2] = static_cast<std::uint8_t>(count >> 8);
    return v;
}

struct Measured {
    double db = 0, swapped = 0;
};

void check(const gen::Case& c, const gen::Picture& src, const Vec& canvas, const char* path) {
    const std::size_t stride = std::size_t{c.width} * 4;
    const Measured m{gen::psnr(src, canvas.data(), stride),
                     gen::psnr(src, canvas.data(), stride, true)};
    std::printf("[ psnr ] %-8s %-28s %6.2f dB  swapped %6.2f dB\n", path, gen::label(c).c_str(),
                m.db, m.swapped);
    EXPECT_GE(m.db, c.min_db) << path;
    EXPECT_LT(m.swapped, c.min_db) << path << ": red and blue exchanged must not pass";
}

TEST(RfxFromXrdpEncoder, TheFastPathDecoderReachesThePsnrThreshold) {
    for (const gen::Case& c : gen::psnr_cases()) {
        SCOPED_TRACE(gen::label(c));
        const gen::Picture src = gen::picture_of(c);
        auto msg = gen::encode(c, src);
        ASSERT_TRUE(msg) << msg.error();

        decoder::DecoderState state;
        state.session_id = "s1";
        state.user_channel_id = 1007;
        SessionBufferPool pool;
        auto work =
            decoder::decode_surface_bits(state, tessel::pdu::fast_path::UpdateCode::SurfaceCommands,
                                         surface_commands(*msg, c.width, c.height), pool);
        ASSERT_TRUE(work && *work) << (work ? "no frame" : work.error().to_string());
        ASSERT_EQ((*work)->frames.size(), 1u);
        EXPECT_EQ(state.entropy_algorithm, c.entropy == gen::Entropy::Rlgr1
                                               ? tessel::pdu::codecs::rfx::ENTROPY_RLGR1
                                               : tessel::pdu::codecs::rfx::ENTROPY_RLGR3);
        auto& frame = (*work)->frames[0];
        const std::size_t tiles_across = (c.width + 63u) / 64, tiles_down = (c.height + 63u) / 64;
        ASSERT_EQ(frame.tiles.size(), tiles_across * tiles_down);

        Vec canvas(std::size_t{c.width} * c.height * 4, 0);
        std::size_t covered = 0;
        for (std::size_t i = 0; i < frame.tiles.size(); ++i) {
            auto tile = decoder::decode_rfx_tile(frame.shared, frame.tiles[i], frame.buffers[i]);
            ASSERT_TRUE(tile) << "tile " << i;
            ASSERT_LE(tile->x + tile->width, c.width);
            ASSERT_LE(tile->y + tile->height, c.height);
            ASSERT_EQ(tile->pixels.size(), std::size_t{tile->width} * tile->height * 4);
            for (std::size_t row = 0; row < tile->height; ++row)
                std::copy_n(tile->pixels.data() + row * tile->width * 4, tile->width * 4,
                            canvas.data() + ((tile->y + row) * c.width + tile->x) * 4);
            covered += std::size_t{tile->width} * tile->height;
        }
        EXPECT_EQ(covered, std::size_t{c.width} * c.height) << "the tiles cover the picture once";
        check(c, src, canvas, "fastpath");
    }
}

TEST(RfxFromXrdpEncoder, ThePipelineRendererReachesThePsnrThreshold) {
    for (const gen::Case& c : gen::psnr_cases()) {
        SCOPED_TRACE(gen::label(c));
        const gen::Picture src = gen::picture_of(c);
        auto msg = gen::encode(c, src);
        ASSERT_TRUE(msg) << msg.error();

        auto parts = egfx::EgfxRenderer::create("s1", [] { return std::chrono::nanoseconds{0}; });
        Vec stream;
        for (const gfx::GfxPdu& p : std::vector<gfx::GfxPdu>{
                 {gfx::CreateSurfacePdu{1, c.width, c.height, gfx::PixelFormat::XRgb}},
                 {gfx::StartFramePdu{{}, 1}},
                 {gfx::WireToSurface1Pdu{1,
                                         gfx::Codec1Type::RemoteFx,
                                         gfx::PixelFormat::XRgb,
                                         {0, 0, c.width, c.height},
                                         *msg}},
                 {gfx::EndFramePdu{1}}}) {
            auto b = tessel::core::encode_vec(p);
            ASSERT_TRUE(b) << b.error();
            stream.insert(stream.end(), b->begin(), b->end());
        }
        auto acks = parts.client->process(1, zgfx_raw(stream));
        ASSERT_TRUE(acks) << acks.error();
        EXPECT_EQ(acks->size(), 1u);
        const auto& renderer = static_cast<egfx::EgfxRenderer&>(parts.client->handler());
        ASSERT_TRUE(renderer.rfx_states().at(1).sync_seen);
        const egfx::Surface& s = renderer.surfaces().at(1);
        ASSERT_EQ(s.pixels.size(), std::size_t{c.width} * c.height * 4);
        check(c, src, s.pixels, "pipeline");
    }
}

}  // namespace
}  // namespace tolvarin::rdp
