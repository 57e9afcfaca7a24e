// The active session against FreeRDP's shadow server (an RDP server sharing its own Xvfb, run
// as a test peer): with no graphics channel it sends the desktop as RemoteFX surface bits,
// which go through the ActiveStage into the framebuffer; the result is compared with the
// display itself (`xwd -root`). Only the server is run; no client library is involved.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "support/child_process.hpp"
#include "support/driver.hpp"
#include "support/eventually.hpp"
#include "support/shadow_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"
#include "support/transport.hpp"
#include "support/x_display.hpp"
#include "tessel/session/active_stage.hpp"

namespace tessel::session {
namespace {

using connector::testing::Transport;
using tolvarin::testing::ShadowServer;

struct SessionRun {
    std::vector<std::uint8_t> pixels;  // RGBA
    std::uint16_t width = 0, height = 0;
    std::size_t frames = 0;
    std::size_t graphics_updates = 0;
    std::map<std::uint8_t, std::size_t> surface_codecs;  // codec id → surface bits seen
    std::size_t rfx_bytes = 0;
    std::uint64_t decompressed_bytes = 0;
    std::vector<std::uint8_t> first_rfx;  // the first RemoteFX message, as sent
    std::vector<connector::testing::Frame> received;
    std::string end;  // why reading stopped
    std::string error;
};

// Counts the surface bits of one fast-path frame by codec, joining fragmented updates.
class SurfaceRecorder {
  public:
    void note(core::Bytes frame, SessionRun& run) {
        namespace fp = pdu::fast_path;
        core::ReadCursor src{frame};
        if (!fp::FastPathHeader::decode(src)) return;
        while (!src.is_empty()) {
            auto u = fp::FastPathUpdatePdu::decode(src);
            if (!u || u->compression_type) return;
            if (u->update_code != fp::UpdateCode::SurfaceCommands) continue;
            if (u->fragmentation == fp::Fragmentation::First) pending_.clear();
            pending_.insert(pending_.end(), u->data.begin(), u->data.end());
            if (u->fragmentation != fp::Fragmentation::Single &&
                u->fragmentation != fp::Fragmentation::Last) {
                continue;
            }
            core::ReadCursor body{pending_};
            auto update = fp::decode_update(u->update_code, body);
            if (update) {
                for (const auto& c : std::get<fp::SurfaceCommands>(*update).commands) {
                    if (const auto* bits = std::get_if<fp::SurfaceBits>(&c)) {
                        ++run.surface_codecs[bits->bitmap.codec_id];
                        if (bits->bitmap.codec_id != 3) continue;
                        run.rfx_bytes += bits->bitmap.data.size();
                        if (run.first_rfx.empty()) {
                            run.first_rfx.assign(bits->bitmap.data.begin(),
                                                 bits->bitmap.data.end());
                        }
                    }
                }
            }
            pending_.clear();
        }
    }

  private:
    std::vector<std::uint8_t> pending_;
};

SessionRun run_session(const ShadowServer& server,
                       std::optional<pdu::rdp::CompressionType> compression = std::nullopt) {
    SessionRun run;
    Transport transport{server.port()};
    if (!transport.ok()) {
        run.error = "no connection";
        return run;
    }
    connector::Config config = connector::testing::test_config();  // RemoteFX advertised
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
    run.width = result->desktop_size.width;
    run.height = result->desktop_size.height;
    DecodedImage image{ImagePixelFormat::Rgba, run.width, run.height};
    ActiveStage stage{std::move(*result)};
    SurfaceRecorder recorder;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = transport.read_frame(connector::X224_HINT);
        if (!frame) {  // quiet for 5 s: the desktop is sent
            run.end = transport.last_error();
            break;
        }
        ++run.frames;
        run.received.push_back(*frame);
        const auto action = (*frame)[0] == 0x03 ? FrameAction::X224 : FrameAction::FastPath;
        if (action == FrameAction::FastPath) recorder.note(*frame, run);
        auto outputs = stage.process(image, action, *frame);
        if (!outputs) {
            if (outputs.error().kind() == ActiveSessionErrorKind::Reason) continue;
            run.error = outputs.error().to_string();
            break;
        }
        for (auto& o : *outputs) {
            if (auto* r = std::get_if<stage_output::ResponseFrame>(&o)) {
                if (!r->bytes.empty() && !transport.send(r->bytes)) run.error = "send failed";
            } else if (std::holds_alternative<stage_output::GraphicsUpdate>(o)) {
                ++run.graphics_updates;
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

using Screen = tolvarin::testing::RootImage;
using tolvarin::testing::grab_root;

std::size_t lit_pixels(const Screen& screen) {
    std::size_t lit = 0;
    for (std::size_t i = 0; i + 2 < screen.rgb.size(); i += 3) {
        lit += (screen.rgb[i] | screen.rgb[i + 1] | screen.rgb[i + 2]) != 0;
    }
    return lit;
}

double psnr(const SessionRun& run, const Screen& screen) {
    double sum = 0;
    const std::size_t n = std::size_t{run.width} * run.height;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double e = static_cast<double>(run.pixels[4 * i + c]) -
                             static_cast<double>(screen.rgb[3 * i + c]);
            sum += e * e;
        }
    }
    const double mse = sum / static_cast<double>(3 * n);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(ShadowSession, RemoteFxSurfaceBitsDrawTheSharedDisplay) {
    const ShadowServer server{{.nla = false, .authenticate = false}};
    ASSERT_TRUE(server.error().empty()) << server.error();
    // Something to draw on the otherwise black desktop: xlogo's white window with the black
    // logo, colour edges included; shown before the client connects.
    ASSERT_EQ(::access("/usr/bin/xlogo", X_OK), 0)
        << "xlogo is not installed (Debian package x11-apps)";
    tolvarin::testing::ChildProcess logo{
        {.argv = {"/usr/bin/xlogo", "-geometry", "420x300+70+90", "-bg", "orange", "-fg", "navy"},
         .env_overrides = {"DISPLAY=" + server.display()}}};
    ASSERT_TRUE(logo.started()) << logo.error();
    ASSERT_TRUE(tolvarin::testing::eventually(
        [&] {
            const Screen shown = grab_root(server.display());
            return shown.error.empty() && lit_pixels(shown) > 100'000;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(100)))
        << "xlogo did not appear";
    const SessionRun run = run_session(server);
    ASSERT_TRUE(run.error.empty()) << run.error;
    // Re-record: the session's frames as hex, and the first RemoteFX message on its own (a
    // seed of the RemoteFX fuzz corpus).
    if (const char* path = std::getenv("TESSEL_RECORD_FRAMES")) {
        std::ofstream(path) << connector::testing::frames_to_hex(run.received);
        std::ofstream(std::string{path} + ".rfx", std::ios::binary)
            .write(reinterpret_cast<const char*>(run.first_rfx.data()),
                   static_cast<std::streamsize>(run.first_rfx.size()));
    }
    std::string seen;
    for (auto [codec, count] : run.surface_codecs) {
        seen += std::to_string(codec) + ":" + std::to_string(count) + " ";
    }
    ::testing::Test::RecordProperty("surface_codecs", seen);
    // Recorded: the shadow server sends the whole desktop as RemoteFX surface bits (codec 3,
    // the id this client gives RemoteFX) and nothing else.
    EXPECT_TRUE(run.surface_codecs.contains(3))
        << "codecs " << seen << ", frames " << run.frames << ", " << run.end << "\n"
        << server.log_tail();
    EXPECT_EQ(run.surface_codecs.size(), 1u) << seen;
    EXPECT_GT(run.graphics_updates, 0u);

    const Screen screen = grab_root(server.display());
    ASSERT_TRUE(screen.error.empty()) << screen.error;
    ASSERT_EQ(screen.width, run.width);
    ASSERT_EQ(screen.height, run.height);
    ASSERT_GT(lit_pixels(screen), 100'000u);  // the logo is still there
    const double quality = psnr(run, screen);
    ::testing::Test::RecordProperty("psnr_db", std::to_string(quality));
    EXPECT_GT(quality, 45.0) << "RemoteFX bytes " << run.rfx_bytes;
}

// Offering bulk compression (NCRUSH with Rdp6, XCRUSH with Rdp61). Recorded: this server
// compresses nothing either way, so those decompressors are proven by byte fixtures only; the
// session must still draw the same desktop.
TEST(ShadowSession, OfferedCompressionIsNotUsedAndTheDesktopIsTheSame) {
    const ShadowServer server{{.nla = false, .authenticate = false}};
    ASSERT_TRUE(server.error().empty()) << server.error();
    const SessionRun plain = run_session(server);
    ASSERT_TRUE(plain.error.empty()) << plain.error;
    for (const auto type : {pdu::rdp::CompressionType::Rdp6, pdu::rdp::CompressionType::Rdp61}) {
        SCOPED_TRACE(static_cast<int>(type));
        const SessionRun run = run_session(server, type);
        ASSERT_TRUE(run.error.empty()) << run.error;
        ::testing::Test::RecordProperty("decompressed_" + std::to_string(static_cast<int>(type)),
                                        std::to_string(run.decompressed_bytes));
        EXPECT_EQ(run.decompressed_bytes, 0u);
        EXPECT_GT(run.graphics_updates, 0u);
        EXPECT_TRUE(run.pixels == plain.pixels);
    }
}

}  // namespace
}  // namespace tessel::session
