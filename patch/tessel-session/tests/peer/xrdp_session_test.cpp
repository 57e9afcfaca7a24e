// The active session against xrdp: connect with the connector's driver, then feed every frame
// to the ActiveStage and send back what it answers, until xrdp has drawn its login screen (no
// frame for the transport's 5-second read limit) or 20 s have passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "frame_notes.hpp"
#include "support/driver.hpp"
#include "support/test_config.hpp"
#include "support/transport.hpp"
#include "support/xrdp_server.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/session/active_stage.hpp"

namespace tessel::session {
namespace {

using connector::testing::Transport;
using tolvarin::testing::XrdpServer;

struct SessionRun {
    std::vector<std::uint8_t> pixels;
    std::size_t frames = 0;
    std::size_t graphics_updates = 0;
    std::size_t pointer_bitmaps = 0;
    std::uint64_t decompressed_bytes = 0;
    std::set<std::pair<std::uint16_t, bool>> bitmap_kinds;  // (bpp, compressed) seen
    std::string error;
};

using peer::note_bitmaps;

SessionRun run_session(std::uint32_t color_depth,
                       std::optional<pdu::rdp::CompressionType> compression) {
    SessionRun run;
    XrdpServer server{{.bulk_compression = compression.has_value()}};
    if (!server.error().empty()) {
        run.error = server.error();
        return run;
    }
    Transport transport{server.port()};
    if (!transport.ok()) {
        run.error = "no connection";
        return run;
    }
    connector::Config config = connector::testing::test_config();
    config.bitmap = connector::BitmapConfig{
        .lossy_compression = false, .color_depth = color_depth, .codecs = {}};
    config.compression_type = compression;
    connector::ConnectionSequence sequence{std::move(config), transport.local_address(), {}};
    if (auto done = connector::testing::drive_to_connected(sequence, transport); !done) {
        run.error = done.error() + "\n" + server.log_tail();
        return run;
    }
    auto result = sequence.take_result();
    if (!result) {
        run.error = "no result";
        return run;
    }
    DecodedImage image{ImagePixelFormat::Rgba, result->desktop_size.width,
                       result->desktop_size.height};
    ActiveStage stage{std::move(*result)};

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = transport.read_frame(connector::X224_HINT);
        if (!frame) break;  // quiet for 5 s: the screen is drawn
        ++run.frames;
        const auto action = (*frame)[0] == 0x03 ? FrameAction::X224 : FrameAction::FastPath;
        note_bitmaps(*frame, run.bitmap_kinds);
        auto outputs = stage.process(image, action, *frame);
        if (!outputs) {
            // Benign PDUs after activation keep their error; the sessions log and go on.
            if (outputs.error().kind() == ActiveSessionErrorKind::Reason) continue;
            run.error = outputs.error().to_string();
            break;
        }
        for (auto& o : *outputs) {
            if (auto* r = std::get_if<stage_output::ResponseFrame>(&o)) {
                if (!r->bytes.empty() && !transport.send(r->bytes)) run.error = "send failed";
            } else if (std::holds_alternative<stage_output::GraphicsUpdate>(o)) {
                ++run.graphics_updates;
            } else if (std::holds_alternative<stage_output::PointerBitmap>(o)) {
                ++run.pointer_bitmaps;
            } else if (auto* t = std::get_if<stage_output::Terminate>(&o)) {
                run.error = "terminated: " + t->reason.to_string();
            }
        }
    }
    run.pixels.assign(image.data().begin(), image.data().end());
    if (const auto& d = stage.fast_path().decompressor())
        run.decompressed_bytes = d->total_decompressed();
    return run;
}

std::size_t lit_pixels(const std::vector<std::uint8_t>& px) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) n += (px[i] | px[i + 1] | px[i + 2]) != 0;
    return n;
}

TEST(XrdpSession, LoginScreenIsDrawnAtEveryDepth) {
    for (std::uint32_t depth : {32u, 24u, 16u, 15u}) {
        SCOPED_TRACE(depth);
        const SessionRun run = run_session(depth, std::nullopt);
        ASSERT_TRUE(run.error.empty()) << run.error;
        EXPECT_GT(run.graphics_updates, 0u);
        EXPECT_GT(lit_pixels(run.pixels), run.pixels.size() / 4 / 10) << "frames " << run.frames;
        EXPECT_GT(run.pointer_bitmaps, 0u);
        // Recorded from xrdp's login screen: planar at 32 bpp; interleaved RLE at 24 bpp for the
        // 24, 16 and 15 bpp configurations alike.
        const std::uint16_t sent = depth == 32 ? 32 : 24;
        EXPECT_EQ(run.bitmap_kinds, (std::set<std::pair<std::uint16_t, bool>>{{sent, true}}));
        std::string seen;
        for (auto [bpp, compressed] : run.bitmap_kinds) {
            seen += std::to_string(bpp) + (compressed ? "c " : "u ");
        }
        ::testing::Test::RecordProperty("bitmaps_" + std::to_string(depth), seen);
    }
}

TEST(XrdpSession, MppcCompressedSessionDrawsTheSamePixels) {
    const SessionRun plain = run_session(24, std::nullopt);
    ASSERT_TRUE(plain.error.empty()) << plain.error;
    const SessionRun compressed = run_session(24, pdu::rdp::CompressionType::K64);
    ASSERT_TRUE(compressed.error.empty()) << compressed.error;
    EXPECT_GT(compressed.decompressed_bytes, 0u);  // xrdp did compress
    EXPECT_TRUE(compressed.pixels == plain.pixels);
}

}  // namespace
}  // namespace tessel::session
