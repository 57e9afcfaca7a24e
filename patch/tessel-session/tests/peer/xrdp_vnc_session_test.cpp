// The active session against xrdp's VNC back end (an Xvfb desktop shared by x11vnc): the
// client logs on automatically, xrdp connects straight to the VNC server, and the framebuffer
// the ActiveStage draws must equal `xwd -root` of that display on the lossless paths. Also
// the display control channel: whether xrdp opens it on the login screen and with the VNC back
// end, and what a monitor layout sent over it changes.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "frame_notes.hpp"
#include "support/driver.hpp"
#include "support/hex_text.hpp"
#include "support/test_config.hpp"
#include "support/transport.hpp"
#include "support/vnc_desktop.hpp"
#include "support/xrdp_server.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/session/active_stage.hpp"

namespace tessel::session {
namespace {

using connector::testing::Transport;
using tolvarin::testing::RootImage;
using tolvarin::testing::VncDesktop;
using tolvarin::testing::XrdpServer;
namespace dc = displaycontrol;

constexpr std::uint16_t WIDTH = 1024, HEIGHT = 768;

using peer::note_bitmaps;

// One connection to xrdp past Connected, with the display control channel offered through
// drdynvc: every frame goes to the ActiveStage, every answer goes back, a Deactivate All runs
// the new activation to its end (and the framebuffer takes the new size). xrdp draws the new
// desktop before the finalization ends, partly as slow-path Update PDUs, which the connector's
// finalization passes over: they are kept here and given to the stage afterwards.
class PeerSession {
  public:
    PeerSession(std::uint16_t port, std::uint32_t color_depth, bool autologon) : transport_(port) {
        if (!transport_.ok()) {
            error = "no connection";
            return;
        }
        connector::Config config = connector::testing::test_config();
        config.desktop_size = {WIDTH, HEIGHT};
        config.bitmap = connector::BitmapConfig{
            .lossy_compression = false, .color_depth = color_depth, .codecs = {}};
        config.autologon = autologon;
        svc::StaticChannelSet channels;
        auto drdynvc = std::make_unique<dvc::DrdynvcClient>();
        drdynvc->attach(std::make_unique<dc::DisplayControlClient>(nullptr));
        channels.insert(std::move(drdynvc));
        connector::ConnectionSequence sequence{std::move(config), transport_.local_address(),
                                               std::move(channels)};
        if (auto done = connector::testing::drive_to_connected(sequence, transport_); !done) {
            error = done.error();
            return;
        }
        auto result = sequence.take_result();
        if (!result) {
            error = "no result";
            return;
        }
        image_.emplace(ImagePixelFormat::Rgba, result->desktop_size.width,
                       result->desktop_size.height);
        stage_.emplace(std::move(*result));
    }

    // Processes frames until `done()` holds after one (true), the server stays quiet for the
    // transport's read limit, something fails, or `limit` has passed.
    template <class Done>
    bool pump(Done&& done, std::chrono::seconds limit) {
        if (!stage_) return false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (error.empty() && std::chrono::steady_clock::now() < deadline) {
            auto frame = transport_.read_frame(connector::X224_HINT);
            if (!frame) return done();  // quiet for the read limit
            process((*frame)[0] == 0x03 ? FrameAction::X224 : FrameAction::FastPath, *frame);
            if (error.empty() && done()) return true;
        }
        return false;
    }

    // The framebuffer's RGB without the software pointer.
    [[nodiscard]] std::vector<std::uint8_t> rgb() {
        std::vector<std::uint8_t> out;
        if (!image_) return out;
        (void)image_->lift_pointer();
        const auto px = image_->data();
        out.reserve(px.size() / 4 * 3);
        for (std::size_t i = 0; i + 3 < px.size(); i += 4)
            out.insert(out.end(), &px[i], &px[i + 3]);
        (void)image_->draw_pointer();
        return out;
    }

    [[nodiscard]] dvc::DrdynvcClient* drdynvc() {
        return stage_ ? stage_->static_channels().get<dvc::DrdynvcClient>() : nullptr;
    }
    [[nodiscard]] dc::DisplayControlClient* display_control() {
        auto* d = drdynvc();
        return d ? d->get<dc::DisplayControlClient>() : nullptr;
    }
    [[nodiscard]] ActiveStage& stage() { return *stage_; }
    bool send(core::Bytes bytes) { return transport_.send(bytes); }
    [[nodiscard]] std::uint16_t width() const { return image_ ? image_->width() : 0; }
    [[nodiscard]] std::uint16_t height() const { return image_ ? image_->height() : 0; }

    std::string error;
    std::size_t frames = 0;
    std::size_t graphics_updates = 0;
    std::set<std::pair<std::uint16_t, bool>> bitmap_kinds;
    std::vector<connector::DesktopSize> reactivations;  // the size of each new activation
    std::size_t dropped_during_reactivation = 0;
    std::size_t slow_path_updates_in_finalization = 0;

  private:
    // A slow-path Update or Pointer PDU.
    static bool is_update(core::Bytes frame) {
        auto ind = connector::decode_send_data_indication(frame);
        if (!ind) return false;
        core::ReadCursor c{ind->user_data};
        auto control = pdu::rdp::ShareControlHeader::decode(c);
        if (!control) return false;
        const auto* h = std::get_if<pdu::rdp::ShareDataHeader>(&control->pdu);
        return h && (std::holds_alternative<pdu::rdp::UpdatePdu>(h->pdu.body) ||
                     std::holds_alternative<pdu::rdp::PointerPdu>(h->pdu.body));
    }

    static bool is_deactivate_all(core::Bytes frame) {
        auto ind = connector::decode_send_data_indication(frame);
        if (!ind) return false;
        core::ReadCursor c{ind->user_data};
        auto control = pdu::rdp::ShareControlHeader::decode(c);
        return control && std::holds_alternative<pdu::rdp::ServerDeactivateAll>(control->pdu);
    }

    void process(FrameAction action, const std::vector<std::uint8_t>& frame) {
        ++frames;
        note_bitmaps(frame, bitmap_kinds);
        auto outputs = stage_->process(*image_, action, frame);
        if (!outputs) {
            // Benign PDUs after activation keep their error; the sessions log and go on.
            if (outputs.error().kind() == ActiveSessionErrorKind::Reason) return;
            error = outputs.error().to_string() + " in frame " +
                    tolvarin::testing::to_hex(frame, "", false);
            return;
        }
        for (auto& o : *outputs) handle(o);
    }

    void handle(StageOutput& o) {
        if (auto* r = std::get_if<stage_output::ResponseFrame>(&o)) {
            if (!r->bytes.empty() && !transport_.send(r->bytes)) error = "send failed";
        } else if (std::holds_alternative<stage_output::GraphicsUpdate>(o)) {
            ++graphics_updates;
        } else if (auto* t = std::get_if<stage_output::Terminate>(&o)) {
            error = "terminated: " + t->reason.to_string();
        } else if (auto* d = std::get_if<stage_output::DeactivateAll>(&o)) {
            reactivate(*d->sequence);
        }
    }

    void reactivate(connector::ConnectionActivationSequence& sequence) {
        core::WriteBuf out;
        std::vector<std::pair<FrameAction, std::vector<std::uint8_t>>> early;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sequence.finalized() && std::chrono::steady_clock::now() < deadline) {
            std::expected<connector::WrittenSize, connector::ConnectionError> r =
                connector::WrittenSize::nothing();
            if (sequence.next_frame_hint()) {
                auto frame = transport_.read_frame(connector::X224_HINT);
                if (!frame) {
                    error = "reactivation: " + transport_.last_error();
                    return;
                }
                // Updates before the Demand Active are of the old desktop; those after it
                // (xrdp draws before the finalization ends, fast-path and slow-path) are of
                // the new one, for the stage once the activation is done.
                const bool x224 = (*frame)[0] == 0x03;
                // xrdp answers a refused resize with a second Deactivate All, which on a busy
                // machine can come before the first activation's finalization has ended: that
                // activation was granted and is superseded; the next one starts over.
                if (x224 && is_deactivate_all(*frame) &&
                    sequence.state() ==
                        connector::ConnectionActivationStateKind::ConnectionFinalization) {
                    reactivations.push_back(sequence.desktop_size());
                    early.clear();
                    sequence = sequence.restart_copy();
                    continue;
                }
                if (!x224 || is_update(*frame)) {
                    if (sequence.state() ==
                        connector::ConnectionActivationStateKind::CapabilitiesExchange) {
                        ++dropped_during_reactivation;
                    } else {
                        slow_path_updates_in_finalization += x224;
                        early.emplace_back(x224 ? FrameAction::X224 : FrameAction::FastPath,
                                           std::move(*frame));
                    }
                    continue;
                }
                r = sequence.step(*frame, out);
            } else {
                r = sequence.step({}, out);
            }
            if (!r) {
                error = "reactivation: " + r.error().to_string_alternate();
                return;
            }
            if (!out.is_empty()) {
                if (!transport_.send(out.filled())) error = "send failed";
                out.clear();
            }
        }
        if (!sequence.finalized()) {
            error = "reactivation did not finish";
            return;
        }
        const auto size = sequence.finalized()->desktop_size;
        reactivations.push_back(size);
        image_.emplace(ImagePixelFormat::Rgba, size.width, size.height);
        for (const auto& [action, frame] : early) process(action, frame);
    }

    Transport transport_;
    std::optional<DecodedImage> image_;
    std::optional<ActiveStage> stage_;
};

// A 16 x 16 tile with edges in both directions, runs and single pixels, so that the encoders
// use more than one kind of order.
const std::vector<std::string> PATTERN = {
    "################", "#..............#", "#.####....####.#", "#.#..#....#..#.#",
    "#.####....####.#", "#..............#", "#......##......#", "#.....####.....#",
    "#.....####.....#", "#......##......#", "#..............#", "#.#.#.#.#.#.#.##",
    "#..#.#.#.#.#.#.#", "#..............#", "#..............#", "################",
};

std::string describe(const std::set<std::pair<std::uint16_t, bool>>& kinds) {
    std::string seen;
    for (auto [bpp, compressed] : kinds) seen += std::to_string(bpp) + (compressed ? "c " : "u ");
    return seen;
}

std::size_t differing_pixels(const std::vector<std::uint8_t>& a, const RootImage& b) {
    if (a.size() != b.rgb.size()) return a.size() / 3 + 1;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
        n += a[i] != b.rgb[i] || a[i + 1] != b.rgb[i + 1] || a[i + 2] != b.rgb[i + 2];
    }
    return n;
}

TEST(XrdpVncSession, FramebufferEqualsTheVncDisplay) {
    VncDesktop desktop{WIDTH, HEIGHT};
    ASSERT_TRUE(desktop.error().empty()) << desktop.error();
    // Colours of 0 and 255 a channel survive every depth's expansion unchanged, so even the
    // 16 bpp session must show the display exactly.
    ASSERT_TRUE(desktop.paint(PATTERN, "#ff00ff", "#00ffff")) << desktop.error();
    const RootImage root = tolvarin::testing::grab_root(desktop.display());
    ASSERT_TRUE(root.error.empty()) << root.error;
    ASSERT_EQ(root.width, WIDTH);
    ASSERT_EQ(root.height, HEIGHT);

    XrdpServer server{{.vnc_port = desktop.port()}};
    ASSERT_TRUE(server.error().empty()) << server.error();
    for (const std::uint32_t depth : {32u, 24u, 16u}) {
        SCOPED_TRACE(depth);
        PeerSession session{server.port(), depth, true};
        ASSERT_TRUE(session.error.empty()) << session.error << "\n" << server.log_tail();
        std::size_t differing = 0;
        const bool equal = session.pump(
            [&] {
                if (session.width() != WIDTH || session.height() != HEIGHT) return false;
                differing = differing_pixels(session.rgb(), root);
                return differing == 0;
            },
            std::chrono::seconds(20));
        ::testing::Test::RecordProperty("vnc_bitmaps_" + std::to_string(depth),
                                        describe(session.bitmap_kinds));
        EXPECT_TRUE(equal) << differing << " pixels differ; " << session.error << "; frames "
                           << session.frames << ", bitmaps " << describe(session.bitmap_kinds)
                           << "\n"
                           << server.log_tail() << "\n"
                           << desktop.log_tail();
        EXPECT_GT(session.graphics_updates, 0u);
        // Recorded: planar at 32 bpp; interleaved RLE at 24 bpp for the 24 and 16 bpp
        // configurations alike (as on the login screen), so no 16 bpp path is reached here.
        const std::uint16_t sent = depth == 32 ? 32 : 24;
        EXPECT_EQ(session.bitmap_kinds, (std::set<std::pair<std::uint16_t, bool>>{{sent, true}}));
    }
}

std::size_t lit_pixels(const std::vector<std::uint8_t>& rgb) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        n += (rgb[i] | rgb[i + 1] | rgb[i + 2]) != 0;
    return n;
}

// Recorded from xrdp: it opens the display control channel on the login screen and with the
// VNC back end alike, announcing 16 monitors and area factors of 4,096 and 2,048. It answers a
// layout with a Deactivate All and a new activation of that size. With the VNC back end it then
// asks x11vnc to resize, is refused ("Resize is administratively prohibited", in its log) and
// activates the client once more at the VNC desktop's size.
TEST(XrdpVncSession, MonitorLayoutIsAnsweredWithANewActivation) {
    VncDesktop desktop{WIDTH, HEIGHT};
    ASSERT_TRUE(desktop.error().empty()) << desktop.error();
    ASSERT_TRUE(desktop.paint(PATTERN, "#ffff00", "#0000ff")) << desktop.error();
    const RootImage root = tolvarin::testing::grab_root(desktop.display());
    ASSERT_TRUE(root.error.empty()) << root.error;
    XrdpServer server{{.vnc_port = desktop.port()}};
    ASSERT_TRUE(server.error().empty()) << server.error();

    using Sizes = std::vector<connector::DesktopSize>;
    struct Case {
        const char* name;
        bool vnc;
        Sizes activations;
    };
    const Case cases[] = {
        {"login screen", false, Sizes{{800, 600}}},
        {"VNC back end", true, Sizes{{800, 600}, {WIDTH, HEIGHT}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession session{server.port(), 32, c.vnc};
        ASSERT_TRUE(session.error.empty()) << session.error << "\n" << server.log_tail();
        const bool ready = session.pump(
            [&] { return session.display_control() && session.display_control()->ready(); },
            std::chrono::seconds(20));
        ASSERT_TRUE(ready) << "no display control capabilities; drdynvc version "
                           << session.drdynvc()->version() << "; " << session.error;
        const auto& caps = *session.display_control()->capabilities();
        EXPECT_EQ(caps.max_num_monitors, 16u);
        EXPECT_EQ(caps.max_monitor_area_factor_a, 4096u);
        EXPECT_EQ(caps.max_monitor_area_factor_b, 2048u);

        // The 801 is lowered to 800 on the way.
        auto layout = session.stage().encode_monitor_layout(801, 600);
        ASSERT_TRUE(layout) << layout.error();
        ASSERT_TRUE(layout->has_value());
        ASSERT_TRUE(session.send(**layout));
        session.pump([&] { return session.reactivations.size() >= c.activations.size(); },
                     std::chrono::seconds(20));
        ASSERT_TRUE(session.error.empty()) << session.error << "\n" << server.log_tail();
        EXPECT_EQ(session.reactivations, c.activations)
            << session.dropped_during_reactivation << " updates before a Demand Active\n"
            << server.log_tail();

        // The new activation is drawn: the login window again, or the VNC display itself.
        const auto drawn = [&] {
            if (c.vnc) return differing_pixels(session.rgb(), root) == 0;
            return lit_pixels(session.rgb()) > std::size_t{800} * 600 / 10;
        };
        EXPECT_TRUE(session.pump(drawn, std::chrono::seconds(20)))
            << session.error << "; frames " << session.frames;
        ::testing::Test::RecordProperty(
            std::string(c.vnc ? "vnc" : "login") + "_slow_path_updates_in_finalization",
            std::to_string(session.slow_path_updates_in_finalization));
    }
}

}  // namespace
}  // namespace tessel::session
