// The graphics pipeline against FreeRDP's shadow server (a test peer sharing its own Xvfb):
// connected with the connector's test driver, the drdynvc static channel carrying the
// pipeline client with the application's renderer behind it. Checked: capabilities, surfaces,
// one FrameAcknowledge for every EndFrame, batches, the refresh sweep, the full tile channel,
// the codec of every WireToSurface PDU, and the renderer's surface against `xwd -root` once
// the screen is still. Only the server is run; no client library is involved.
//
// TOLVARIN_RECORD_EGFX=<folder> writes the first channel messages of each case, as the
// server sent them (ZGFX included), to <folder>/<case>.bin (the pipeline fuzz entry's record
// format) and what the renderer held after them to <folder>/<case>.txt.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "moving_pattern.hpp"
#include "rdp/egfx/handler.hpp"
#include "support/driver.hpp"
#include "support/log_capture.hpp"
#include "support/shadow_server.hpp"
#include "support/test_config.hpp"
#include "support/transport.hpp"
#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/egfx/pdu/avc.hpp"
#include "tessel/graphics/zgfx.hpp"
#include "tessel/session/active_stage.hpp"

namespace tolvarin::rdp::egfx {
namespace {

namespace pdu = tessel::egfx::pdu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessel::connector::testing::Transport;
using tolvarin::testing::MovingPattern;
using tolvarin::testing::ShadowServer;

// Recorded messages stop once they pass this many bytes (the fixtures stay small).
constexpr std::size_t RECORD_BUDGET = 40 * 1024;

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325) {
    for (const auto b : bytes) h = (h ^ b) * 0x100000001b3;
    return h;
}

std::uint64_t surfaces_hash(const EgfxRenderer& renderer) {
    std::uint64_t h = 0xcbf29ce484222325;
    for (const auto& [id, s] : renderer.surfaces()) h = fnv1a(s.pixels, h);
    return h;
}

// What the channel carried, seen beside the client (its own ZGFX history over the same
// messages).
struct Observed {
    std::map<std::uint16_t, std::size_t> codecs;  // WireToSurface codec id → PDUs
    std::optional<pdu::CapabilitySet> confirmed;
    std::size_t created = 0, mapped = 0, resets = 0, started = 0, ended = 0, acked = 0;
    std::vector<std::uint32_t> ended_ids, acked_ids;
    std::size_t messages = 0;
    // AVC420 placement: destinations and regions seen, and how many destinations were not the
    // whole surface.
    std::size_t avc_pdus = 0, avc_partial_destinations = 0, avc_regions_outside_dest = 0;
    std::string avc_example;
    std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>> surface_sizes;
    // The recording: messages as sent, and the renderer's surfaces after the last one.
    std::vector<std::vector<std::uint8_t>> recorded;
    std::size_t recorded_bytes = 0;
    bool recording = true;
    std::uint64_t hash_at_cut = 0;
    std::size_t frames_at_cut = 0;
    std::string error;
};

std::string rect_text(const pdu::Rect16& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

// The pipeline client as the drdynvc client's processor, passing everything through while
// noting it; optionally advertising a capability list of the test's own.
class RecordingProcessor final : public tessel::dvc::DvcProcessor {
  public:
    RecordingProcessor(std::unique_ptr<tessel::egfx::GraphicsPipelineClient> inner, Observed& seen,
                       std::optional<std::vector<pdu::CapabilitySet>> caps)
        : inner_(std::move(inner)), seen_(seen), caps_(std::move(caps)) {}

    [[nodiscard]] std::string_view channel_name() const override { return inner_->channel_name(); }
    [[nodiscard]] std::expected<tessel::dvc::DvcMessages, tessel::core::PduError> start(
        std::uint32_t channel_id) override {
        if (!caps_) return inner_->start(channel_id);
        tessel::dvc::DvcMessages out;
        out.emplace_back(pdu::GfxPdu{pdu::CapabilitiesAdvertisePdu{*caps_}});
        return out;
    }
    [[nodiscard]] std::expected<tessel::dvc::DvcMessages, tessel::core::PduError> process(
        std::uint32_t channel_id, tessel::core::Bytes payload) override {
        ++seen_.messages;
        note(payload);
        auto out = inner_->process(channel_id, payload);
        if (!out) {
            seen_.error = "client: " + out.error().to_string_alternate();
            return out;
        }
        for (const auto& m : *out) {
            const auto* gfx = m.get_if<pdu::GfxPdu>();
            const auto* ack = gfx ? std::get_if<pdu::FrameAcknowledgePdu>(&gfx->value) : nullptr;
            if (!ack) continue;
            ++seen_.acked;
            seen_.acked_ids.push_back(ack->frame_id);
        }
        if (seen_.recording) {
            if (payload.size() > 0xFFFF || seen_.recorded_bytes + payload.size() > RECORD_BUDGET) {
                seen_.recording = false;
            } else {
                seen_.recorded.emplace_back(payload.begin(), payload.end());
                seen_.recorded_bytes += payload.size() + 2;
                seen_.hash_at_cut =
                    surfaces_hash(static_cast<const EgfxRenderer&>(inner_->handler()));
                seen_.frames_at_cut = seen_.ended;
            }
        }
        return out;
    }
    void close(std::uint32_t channel_id) override { inner_->close(channel_id); }

    [[nodiscard]] EgfxRenderer& renderer() { return static_cast<EgfxRenderer&>(inner_->handler()); }

  private:
    void note(tessel::core::Bytes payload) {
        bytes_.clear();
        if (!zgfx_.decompress(payload, bytes_)) {
            seen_.error = "ZGFX of a server message failed";
            return;
        }
        tessel::core::ReadCursor cur{bytes_};
        while (!cur.is_empty()) {
            auto d = pdu::GfxPdu::decode(cur);
            if (!d) break;
            std::visit([&](const auto& p) { note_pdu(p); }, d->value);
        }
    }
    template <class P>
    void note_pdu(const P& p) {
        if constexpr (std::is_same_v<P, pdu::CapabilitiesConfirmPdu>) {
            seen_.confirmed = p.capability_set;
        } else if constexpr (std::is_same_v<P, pdu::ResetGraphicsPdu>) {
            ++seen_.resets;
        } else if constexpr (std::is_same_v<P, pdu::CreateSurfacePdu>) {
            ++seen_.created;
            seen_.surface_sizes[p.surface_id] = {p.width, p.height};
        } else if constexpr (std::is_same_v<P, pdu::MapSurfaceToOutputPdu>) {
            ++seen_.mapped;
        } else if constexpr (std::is_same_v<P, pdu::StartFramePdu>) {
            ++seen_.started;
        } else if constexpr (std::is_same_v<P, pdu::EndFramePdu>) {
            ++seen_.ended;
            seen_.ended_ids.push_back(p.frame_id);
        } else if constexpr (std::is_same_v<P, pdu::WireToSurface2Pdu>) {
            ++seen_.codecs[p.codec_id];
        } else if constexpr (std::is_same_v<P, pdu::WireToSurface1Pdu>) {
            ++seen_.codecs[static_cast<std::uint16_t>(p.codec_id)];
            if (p.codec_id == pdu::Codec1Type::Avc420) note_avc420(p);
        }
    }
    void note_avc420(const pdu::WireToSurface1Pdu& p) {
        ++seen_.avc_pdus;
        tessel::core::ReadCursor c{p.bitmap_data};
        auto stream = pdu::Avc420BitmapStream::decode(c);
        if (!stream) return;
        const auto& dest = p.destination_rectangle;
        const auto size = seen_.surface_sizes[p.surface_id];
        if (dest.left != 0 || dest.top != 0 || dest.right != size.first ||
            dest.bottom != size.second) {
            ++seen_.avc_partial_destinations;
        }
        for (const auto& r : stream->rectangles) {
            if (r.left < dest.left || r.top < dest.top || r.right > dest.right ||
                r.bottom > dest.bottom)
                ++seen_.avc_regions_outside_dest;
        }
        if (seen_.avc_example.empty() && !stream->rectangles.empty()) {
            seen_.avc_example = "dest " + rect_text(dest) + " first region " +
                                rect_text(stream->rectangles.front()) + " of " +
                                std::to_string(stream->rectangles.size());
        }
    }

    std::unique_ptr<tessel::egfx::GraphicsPipelineClient> inner_;
    Observed& seen_;
    std::optional<std::vector<pdu::CapabilitySet>> caps_;
    tessel::graphics::zgfx::Decompressor zgfx_;
    std::vector<std::uint8_t> bytes_;
};

struct Case {
    const char* name;
    std::optional<std::vector<pdu::CapabilitySet>> caps;  // none: the renderer's own
    bool remotefx_bitmap_codec;          // RemoteFX among the connection's bitmap codecs
    bool pipeline_frames;                // the server draws through the pipeline (else fast path)
    std::string screen = "1024x768x24";  // the shared display
};

struct Run {
    Observed seen;
    std::size_t batches = 0;
    std::set<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> refresh_visited;
    std::optional<Clock::duration> sweep_time;  // first mapped frame to every tile visited
    std::size_t refresh_tiles = 0;
    // Backpressure: batches queued when the channel was full, frames the server sent and we
    // acknowledged meanwhile, and whether a batch came again once drained.
    std::size_t queued_when_full = 0;
    std::size_t frames_while_full = 0;
    bool batch_after_drain = false;
    std::size_t fast_path_updates = 0;  // drawn outside the pipeline
    bool quiet = false;  // no frame for the transport's read limit after the pattern stopped
    std::vector<std::uint8_t> pixels;  // the mapped surface at its origin, RGBA
    std::uint16_t width = 0, height = 0;
    std::uint32_t out_x = 0, out_y = 0;
    std::string error;
};

Run run_case(const Case& c, const ShadowServer& server, MovingPattern& pattern) {
    Run run;
    Transport transport{server.port()};
    if (!transport.ok()) {
        run.error = "no connection";
        return run;
    }
    // The renderer's clock runs with the real one, plus a jump the test makes while the tile
    // channel is full: the congestion report comes without waiting its five seconds.
    auto skipped = std::make_shared<std::chrono::nanoseconds>(0);
    auto parts = EgfxRenderer::create(
        c.name, [skipped, real = steady_clock()] { return real() + *skipped; });
    auto* recorder = new RecordingProcessor(std::move(parts.client), run.seen, c.caps);
    auto drdynvc = std::make_unique<tessel::dvc::DrdynvcClient>();
    drdynvc->attach(std::unique_ptr<RecordingProcessor>(recorder));
    tessel::svc::StaticChannelSet channels;
    channels.insert(std::move(drdynvc));

    auto config = tessel::connector::testing::test_config();
    if (!c.remotefx_bitmap_codec) config.bitmap = tessel::connector::BitmapConfig{};
    tessel::connector::ConnectionSequence sequence{std::move(config), transport.local_address(),
                                                   std::move(channels)};
    if (auto done = tessel::connector::testing::drive_to_connected(sequence, transport); !done) {
        run.error = done.error() + "\n" + server.log_tail();
        return run;
    }
    auto result = sequence.take_result();
    if (!result) {
        run.error = "no result";
        return run;
    }
    tessel::session::DecodedImage image{tessel::session::ImagePixelFormat::Rgba,
                                        result->desktop_size.width, result->desktop_size.height};
    tessel::session::ActiveStage stage{std::move(*result)};
    EgfxRenderer& renderer = recorder->renderer();

    enum class Phase { Sweep, Full, Drain, Quiet } phase = Phase::Sweep;
    std::optional<Clock::time_point> mapped_at;
    std::size_t ended_at_full = 0;
    std::optional<std::size_t> full_since_frame;
    const auto deadline = Clock::now() + 20s;
    const auto drawn_until = Clock::now() + 2s;
    while (Clock::now() < deadline && run.error.empty()) {
        auto frame = transport.read_frame(tessel::connector::X224_HINT);
        if (!frame) {
            run.quiet = phase == Phase::Quiet;
            if (!run.quiet) run.error = "reading: " + transport.last_error();
            break;
        }
        const auto action = (*frame)[0] == 0x03 ? tessel::session::FrameAction::X224
                                                : tessel::session::FrameAction::FastPath;
        auto outputs = stage.process(image, action, *frame);
        if (!outputs) {
            if (outputs.error().kind() == tessel::session::ActiveSessionErrorKind::Reason) continue;
            run.error = outputs.error().to_string();
            break;
        }
        for (auto& o : *outputs) {
            if (auto* r = std::get_if<tessel::session::stage_output::ResponseFrame>(&o)) {
                if (!r->bytes.empty() && !transport.send(r->bytes)) run.error = "send failed";
            } else if (std::holds_alternative<tessel::session::stage_output::GraphicsUpdate>(o)) {
                ++run.fast_path_updates;
            } else if (auto* t = std::get_if<tessel::session::stage_output::Terminate>(&o)) {
                run.error = "terminated: " + t->reason.to_string();
            }
        }
        if (!run.seen.error.empty()) run.error = run.seen.error;

        if (!c.pipeline_frames) {
            // Confirmed, then drawn outside the pipeline: seen for a while, nothing more.
            if (run.seen.confirmed && run.fast_path_updates >= 20 && Clock::now() > drawn_until)
                break;
            continue;
        }
        const bool any_mapped =
            std::ranges::any_of(renderer.surfaces(), [](const auto& e) { return e.second.mapped; });
        if (!any_mapped) continue;
        if (!mapped_at) {
            mapped_at = Clock::now();
            for (const auto& [id, s] : renderer.surfaces())
                if (s.mapped)
                    run.refresh_tiles += std::size_t{(s.width + REFRESH_TILE - 1u) / REFRESH_TILE} *
                                         ((s.height + REFRESH_TILE - 1u) / REFRESH_TILE);
        }
        if (auto cursor = renderer.refresh_cursor()) run.refresh_visited.insert(*cursor);

        switch (phase) {
            case Phase::Sweep:
                while (parts.tiles.try_recv()) ++run.batches;
                if (!run.sweep_time && run.refresh_visited.size() >= run.refresh_tiles)
                    run.sweep_time = Clock::now() - *mapped_at;
                if (run.sweep_time || Clock::now() - *mapped_at > 6s) {
                    phase = Phase::Full;
                    ended_at_full = run.seen.ended;
                }
                break;
            case Phase::Full:  // nothing received: the renderer must defer, not block
                run.queued_when_full = std::max(run.queued_when_full, parts.tiles.queued());
                // Once a frame has found the channel full, time jumps past the report delay.
                if (parts.tiles.queued() >= TILE_CHANNEL_CAPACITY && !full_since_frame)
                    full_since_frame = run.seen.ended;
                if (full_since_frame && run.seen.ended >= *full_since_frame + 2) *skipped = 6s;
                if (parts.tiles.queued() >= TILE_CHANNEL_CAPACITY &&
                    run.seen.ended >= ended_at_full + TILE_CHANNEL_CAPACITY + 10) {
                    run.frames_while_full = run.seen.ended - ended_at_full;
                    while (parts.tiles.try_recv()) ++run.batches;
                    phase = Phase::Drain;
                }
                break;
            case Phase::Drain:
                if (parts.tiles.try_recv()) {
                    ++run.batches;
                    run.batch_after_drain = true;
                    pattern.stop();
                    phase = Phase::Quiet;
                }
                break;
            case Phase::Quiet:
                while (parts.tiles.try_recv()) ++run.batches;
                break;
        }
    }
    for (const auto& [id, s] : renderer.surfaces()) {
        if (!s.mapped) continue;
        run.pixels = s.pixels;
        run.width = s.width;
        run.height = s.height;
        run.out_x = s.output_x;
        run.out_y = s.output_y;
        break;
    }
    return run;
}

struct Comparison {
    std::size_t differing = 0;
    double psnr = 0;
};

Comparison compare(const Run& run, const tolvarin::testing::RootImage& screen) {
    Comparison c;
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < run.height && run.out_y + y < screen.height; ++y) {
        for (std::uint32_t x = 0; x < run.width && run.out_x + x < screen.width; ++x) {
            const std::uint8_t* a = run.pixels.data() + (std::size_t{y} * run.width + x) * 4;
            const std::uint8_t* b =
                screen.rgb.data() +
                ((run.out_y + y) * std::size_t{screen.width} + run.out_x + x) * 3;
            bool same = true;
            for (int k = 0; k < 3; ++k) {
                const double e = double(a[k]) - double(b[k]);
                sum += e * e;
                same = same && a[k] == b[k];
            }
            c.differing += !same;
            ++n;
        }
    }
    const double mse = n == 0 ? 65025.0 : sum / double(3 * n);
    c.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    return c;
}

void write_recording(const Case& c, const Run& run) {
    const char* dir = std::getenv("TOLVARIN_RECORD_EGFX");
    if (!dir) return;
    const std::filesystem::path base = std::filesystem::path(dir) / c.name;
    std::ofstream bin(base.string() + ".bin", std::ios::binary);
    for (const auto& m : run.seen.recorded) {
        const char len[2] = {static_cast<char>(m.size() & 0xFF), static_cast<char>(m.size() >> 8)};
        bin.write(len, 2);
        bin.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    }
    std::ofstream txt(base.string() + ".txt");
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(run.seen.hash_at_cut));
    txt << "messages " << run.seen.recorded.size() << "\nframes " << run.seen.frames_at_cut
        << "\nsurfaces_fnv1a " << hash << "\n";
}

std::string codecs_text(const Observed& seen) {
    std::string s;
    for (const auto& [codec, count] : seen.codecs)
        s += std::to_string(codec) + ":" + std::to_string(count) + " ";
    return s;
}

// Pixel truth for the lossy codecs (the screen still, after the last frame): measured 34.2 dB
// for AVC420 and for AVC444v2 shown at 4:2:0 with the moving bars; RemoteFX and planar never
// come through this server's pipeline.
constexpr double H264_MIN_PSNR = 30.0;

bool is_h264(std::uint16_t codec) {
    return codec == 11 || codec == 14 || codec == 15;
}

void check_case(const Case& c, const std::set<std::uint16_t>& allowed) {
    const ShadowServer server{{.nla = false, .authenticate = false, .screen = c.screen}};
    ASSERT_TRUE(server.error().empty()) << server.error();
    MovingPattern pattern{server.display()};
    ASSERT_TRUE(pattern.ok()) << "cannot open " << server.display();
    tolvarin::testing::LogCapture logs;
    const Run run = run_case(c, server, pattern);
    ASSERT_TRUE(run.error.empty()) << run.error << "\n" << server.log_tail();
    write_recording(c, run);
    const Observed& seen = run.seen;
    ::testing::Test::RecordProperty("codecs", codecs_text(seen));

    ASSERT_TRUE(seen.confirmed.has_value());
    if (c.caps) {
        EXPECT_EQ(*seen.confirmed, c.caps->front());
    }
    ::testing::Test::RecordProperty(
        "confirmed", std::string(pdu::capability_version_name(seen.confirmed->version)) + " " +
                         std::to_string(seen.confirmed->flags));
    if (!c.pipeline_frames) {
        // Recorded: without H.264 this server confirms the set but draws the desktop as
        // fast-path surface bits and bitmaps, never through the pipeline.
        EXPECT_EQ(seen.messages, 1u);
        EXPECT_EQ(seen.created, 0u);
        EXPECT_TRUE(seen.codecs.empty()) << codecs_text(seen);
        EXPECT_GE(run.fast_path_updates, 20u);
        return;
    }
    EXPECT_GE(seen.resets, 1u) << seen.messages << " messages, " << run.fast_path_updates
                               << " fast-path updates\n"
                               << server.log_tail();
    EXPECT_GE(seen.created, 1u);
    EXPECT_GE(seen.mapped, 1u);
    // Every frame is acknowledged, in order; the server went on sending while it was.
    EXPECT_EQ(seen.started, seen.ended);
    EXPECT_EQ(seen.acked_ids, seen.ended_ids);
    EXPECT_GT(seen.ended, 20u);
    EXPECT_GT(run.batches, 0u);

    // The sweep visits every 256-pixel tile of the mapped area in about two seconds.
    ASSERT_TRUE(run.sweep_time.has_value())
        << run.refresh_visited.size() << " of " << run.refresh_tiles << " tiles visited";
    const auto sweep_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*run.sweep_time);
    ::testing::Test::RecordProperty("sweep_ms", std::to_string(sweep_ms.count()));
    EXPECT_LT(sweep_ms, 4s);
    EXPECT_GT(sweep_ms, 1500ms);

    // Not receiving: the channel holds its four batches, frames go on being acknowledged, and
    // once drained the deferred changes come in a new batch.
    EXPECT_EQ(run.queued_when_full, TILE_CHANNEL_CAPACITY);
    EXPECT_GE(run.frames_while_full, TILE_CHANNEL_CAPACITY + 10);
    EXPECT_TRUE(run.batch_after_drain);
    EXPECT_EQ(logs.count("EGFX backpressure: channel full for"), 1u);
    EXPECT_EQ(logs.count("EGFX backpressure cleared after"), 1u);

    ASSERT_FALSE(seen.codecs.empty());
    for (const auto& [codec, count] : seen.codecs) {
        SCOPED_TRACE(codec);
        EXPECT_TRUE(allowed.contains(codec)) << codecs_text(seen);
    }

    ASSERT_TRUE(run.quiet) << "the server did not go quiet";
    const auto screen = tolvarin::testing::grab_root(server.display());
    ASSERT_TRUE(screen.error.empty()) << screen.error;
    ASSERT_FALSE(run.pixels.empty());
    const Comparison cmp = compare(run, screen);
    ::testing::Test::RecordProperty("psnr_db", std::to_string(cmp.psnr));
    ::testing::Test::RecordProperty("differing_pixels", std::to_string(cmp.differing));
    const bool h264 =
        std::ranges::any_of(seen.codecs, [](const auto& e) { return is_h264(e.first); });
    if (h264) {
        EXPECT_GT(cmp.psnr, H264_MIN_PSNR) << codecs_text(seen);
    } else {
        EXPECT_EQ(cmp.differing, 0u) << "PSNR " << cmp.psnr;
    }
    if (seen.avc_pdus > 0) {
        ::testing::Test::RecordProperty(
            "avc420", std::to_string(seen.avc_pdus) + " PDUs, " +
                          std::to_string(seen.avc_partial_destinations) +
                          " with a destination smaller than the surface, " +
                          std::to_string(seen.avc_regions_outside_dest) +
                          " regions outside the destination; " + seen.avc_example);
    }
}

using V = pdu::CapabilityVersion;
namespace f = pdu::caps_flags;

// The renderer's own list: this server's encoder is FFmpeg's H.264, and it picks V10.6, whose
// frames are AVC444v2 (the luma view shown at 4:2:0).
TEST(ShadowGraphics, OwnCapabilitiesGetH264) {
    if (!h264::probe().available) GTEST_SKIP() << "no OpenH264 (Debian package libopenh264-dev)";
    check_case({"own", std::nullopt, true, true}, {11, 14, 15});
}

// V8.1 with AVC420: AVC420 only, on a display whose sides are multiples of 16 and on one
// whose sides are not (the picture is coded larger than the surface). Recorded for the
// placement of the picture: every destination is the whole surface with one region equal to
// it, so this server cannot tell a surface-aligned picture from a destination-aligned one.
TEST(ShadowGraphics, V81Avc420GetsAvc420) {
    if (!h264::probe().available) GTEST_SKIP() << "no OpenH264 (Debian package libopenh264-dev)";
    const auto caps = std::vector{pdu::CapabilitySet::with_flags(V::V8_1, f::AVC420_ENABLED)};
    const std::pair<const char*, const char*> displays[] = {
        {"v8_1_avc420", "1024x768x24"}, {"v8_1_avc420_unaligned", "1000x750x24"}};
    for (const auto& [name, screen] : displays) {
        SCOPED_TRACE(screen);
        check_case({name, caps, true, true, screen}, {11});
    }
}

// Without H.264 the graphics go elsewhere: V8 with THIN_CLIENT (RemoteFX among the bitmap
// codecs), and V10 with AVC disabled (no RemoteFX bitmap codec).
TEST(ShadowGraphics, ListsWithoutH264AreConfirmedButDrawnOutsideThePipeline) {
    const Case cases[] = {
        {"v8_thin_client", std::vector{pdu::CapabilitySet::with_flags(V::V8, f::THIN_CLIENT)}, true,
         false},
        {"v10_avc_disabled", std::vector{pdu::CapabilitySet::with_flags(V::V10, f::AVC_DISABLED)},
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_case(c, {});
    }
}

}  // namespace
}  // namespace tolvarin::rdp::egfx
