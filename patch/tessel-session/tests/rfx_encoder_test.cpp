// RemoteFX messages made by xrdp's own encoder, of pictures whose pixels are known, decoded by
// the session's RemoteFX context directly and through the active stage's surface bits: the
// decoded framebuffer must come close to the source in PSNR, and with red and blue exchanged
// it must not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "frames.hpp"
#include "support/rfx_encoder/rfx_encoder.hpp"
#include "tessel/session/rfx.hpp"

namespace tessel::session {
namespace {

namespace gen = tolvarin::testing::rfx_encoder;
using testing::Buf;

// The surface command around a message, split into fast-path frames of at most 16,000 bytes
// of payload (a frame's length has 15 bits).
std::vector<Buf> surface_frames(const Buf& rfx, std::uint16_t w, std::uint16_t h) {
    const Buf cmd = testing::surface_bits(0, 0, w, h, 32, 3, rfx);
    constexpr std::size_t kFragment = 16'000;
    std::vector<Buf> frames;
    for (std::size_t at = 0; at < cmd.size(); at += kFragment) {
        const std::size_t end = std::min(cmd.size(), at + kFragment);
        const bool first = at == 0, last = end == cmd.size();
        const std::uint8_t frag = first && last ? 0 : first ? 2 : last ? 1 : 3;
        frames.push_back(
            testing::fast_path_frame({{0x4, Buf(cmd.begin() + at, cmd.begin() + end), frag}}));
    }
    return frames;
}

TEST(RfxFromXrdpEncoder, DecodedPicturesReachThePsnrThreshold) {
    for (const gen::Case& c : gen::psnr_cases()) {
        SCOPED_TRACE(gen::label(c));
        const gen::Picture src = gen::picture_of(c);
        auto msg = gen::encode(c, src);
        ASSERT_TRUE(msg) << msg.error();

        // The context on its own.
        rfx::DecodingContext ctx;
        DecodedImage direct{ImagePixelFormat::Rgba, c.width, c.height};
        core::ReadCursor cur{*msg};
        auto r = ctx.decode(direct, 0, 0, cur);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(cur.is_empty());
        EXPECT_EQ(ctx.entropy_mode(), c.entropy == gen::Entropy::Rlgr1
                                          ? pdu::codecs::rfx::ENTROPY_RLGR1
                                          : pdu::codecs::rfx::ENTROPY_RLGR3);
        EXPECT_EQ(r->rect, (InclusiveRectangle{0, 0, static_cast<std::uint16_t>(c.width - 1),
                                               static_cast<std::uint16_t>(c.height - 1)}));
        const double db = gen::psnr(src, direct.data().data(), direct.stride());
        const double swapped = gen::psnr(src, direct.data().data(), direct.stride(), true);
        std::printf("[ psnr ] session %-28s %6.2f dB  swapped %6.2f dB\n", gen::label(c).c_str(),
                    db, swapped);
        EXPECT_GE(db, c.min_db);
        EXPECT_LT(swapped, c.min_db) << "red and blue exchanged must not pass";

        // The same message as surface bits of fast-path frames through the active stage.
        ActiveStage stage{testing::stage_result()};
        DecodedImage staged{ImagePixelFormat::Rgba, c.width, c.height};
        std::optional<InclusiveRectangle> updated;
        for (const Buf& frame : surface_frames(*msg, c.width, c.height)) {
            auto out = stage.process(staged, FrameAction::FastPath, frame);
            ASSERT_TRUE(out) << out.error();
            for (const auto& o : *out)
                if (auto* g = std::get_if<stage_output::GraphicsUpdate>(&o)) updated = g->rect;
        }
        EXPECT_EQ(updated, r->rect);
        EXPECT_TRUE(std::ranges::equal(staged.data(), direct.data()))
            << "the stage paints what the context paints";
    }
}

TEST(RfxFromXrdpEncoder, ATruncatedMessageIsAnErrorNotACrash) {
    const gen::Picture src = gen::photo_noise(128, 128, 7);
    for (auto e : {gen::Entropy::Rlgr1, gen::Entropy::Rlgr3}) {
        SCOPED_TRACE(gen::name(e));
        auto msg = gen::encode(src, e);
        ASSERT_TRUE(msg) << msg.error();
        for (std::size_t cut : {msg->size() / 3, msg->size() - 1}) {
            SCOPED_TRACE(cut);
            rfx::DecodingContext ctx;
            DecodedImage img{ImagePixelFormat::Rgba, 128, 128};
            const Buf part(msg->begin(), msg->begin() + static_cast<std::ptrdiff_t>(cut));
            core::ReadCursor cur{part};
            EXPECT_FALSE(ctx.decode(img, 0, 0, cur));
        }
    }
}

}  // namespace
}  // namespace tessel::session
