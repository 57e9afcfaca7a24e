// The session loop on scripted event sets: which source wins when several are ready (and that
// the losers stay where they were), how the session ends with its connection, frames the stack
// fails on, the wait waking for each source, and a reactivation whose graphics come early.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/server_frames.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<void, RdpSessionError>;
using tessel::stream::IoError;
using tessel::stream::IoKind;

tessel::async::SharedBytes shared(const Bytes& b) {
    std::shared_ptr<std::uint8_t[]> owner(new std::uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), owner.get());
    const std::uint8_t* data = owner.get();
    return {std::move(owner), data, b.size()};
}

PduResult frame(tessel::pdu::FrameKind kind, const Bytes& b) {
    return tessel::async::Pdu{kind, shared(b)};
}

PduResult os_error(std::errc e) {
    return std::unexpected(IoError::from(std::make_error_code(e)));
}

Bytes ultimatum() {
    tessel::pdu::x224::X224<tessel::pdu::mcs::McsMessage> f{
        tessel::pdu::mcs::McsMessage{tessel::pdu::mcs::DisconnectProviderUltimatum{
            tessel::pdu::mcs::DisconnectReason::ProviderInitiated}}};
    return *tessel::core::encode_vec(f);
}

egfx::ResetNotice reset_notice(std::uint32_t width, std::uint32_t height) {
    return egfx::ResetNotice{width, height};
}

egfx::EgfxBatch one_tile_batch() {
    egfx::EgfxBatch batch;
    batch.tiles.push_back(DecodedTile{PixelBuffer(16, 0x11), 0, 0, 2, 2});
    return batch;
}

struct Harness : testing::SessionFixture {
    Harness() : SessionFixture(64, 64) {}

    void push(PduResult r) {
        if (!run(pdus.first.send(std::move(r)))) throw std::runtime_error("pdu channel closed");
    }
    void command(SessionCommand c) { (void)commands.first.send(std::move(c)); }
    void key_press() {
        command(SessionCommand{SessionCommand::Input{
            {tessel::input::KeyPressed{tessel::input::Scancode{0x1E, false}}}}});
    }
    // A decode job already finished: abnormally (its completer went without a result), or
    // with no tiles.
    void finished_decode(bool panicked) {
        auto [handle, completer] = DecodeHandle::make(io.get_executor(), state->waker);
        if (!panicked) completer.complete(DecodeResult{DecodeOutput{}});
        {
            auto gone = std::move(completer);
        }
        state->decode_queue.push_back(std::move(handle));
    }

    Result run_loop() {
        return run(rdp_session_loop(*state, LoopInputs{
                                                .stop = stop.second,
                                                .commands = commands.second,
                                                .graphics_frames = graphics.second,
                                                .graphics_events = resets.second,
                                                .pdus = pdus.second,
                                                .writes = queue.first,
                                                .frame_channel = frame_ch,
                                                .pointer_channel = pointer_ch,
                                            }));
    }

    std::string outcome(const Result& r) {
        return r ? "success" : std::string(r.error().code()) + ": " + r.error().message();
    }

    std::pair<core::OneShot<std::monostate>::Sender, core::OneShot<std::monostate>::Receiver> stop =
        core::OneShot<std::monostate>::make(io.get_executor());
    std::pair<SessionCommandSender, SessionCommandReceiver> commands =
        make_command_channel(io.get_executor());
    std::pair<core::Sender<egfx::EgfxBatch>, core::Receiver<egfx::EgfxBatch>> graphics =
        core::make_channel<egfx::EgfxBatch>(4);
    std::pair<core::Sender<egfx::ResetNotice>, core::Receiver<egfx::ResetNotice>> resets =
        core::make_channel<egfx::ResetNotice>(0);
    std::pair<PduSender, PduReceiver> pdus = make_pdu_channel(io.get_executor());
};

bool is_tpkt(const Bytes& b) {
    return !b.empty() && b[0] == 0x03;
}
bool is_fast_path(const Bytes& b) {
    return !b.empty() && (b[0] & 0x03) == 0;
}

TEST(SessionLoop, TheFirstReadySourceInOrderWinsAndTheOthersWait) {
    enum Event : unsigned {
        Stop = 1,
        CloseCommands = 2,
        KeyPress = 4,
        DecodePanic = 8,
        DecodeDone = 16,
        Batch = 32,
        WindowFull = 64,
        HugeReset = 128,
        Reset = 256,
        Eof = 512,
    };
    struct Row {
        const char* name;
        unsigned events;
        std::string outcome;
        std::vector<bool (*)(const Bytes&)> written;  // what reached the write queue, in order
        bool stop_record;
        std::size_t batches;  // on frameCh
        bool frame_left;      // the server frame is still in its channel
    };
    const std::string huge = "internal-error: desktop size 9000x10 exceeds 8192x8192";
    const Row rows[] = {
        {"stop before all else",
         Stop | CloseCommands | KeyPress | DecodePanic | HugeReset | Eof,
         "success",
         {is_tpkt},
         true,
         0,
         true},
        {"closed commands before decodes",
         CloseCommands | DecodePanic | HugeReset | Eof,
         "success",
         {is_tpkt},
         false,
         0,
         true},
        {"a command before decodes",
         KeyPress | DecodePanic | HugeReset | Eof,
         "internal-error: spawn_blocking panicked",
         {is_fast_path},
         false,
         0,
         true},
        {"decodes and batches before ResetGraphics",
         DecodeDone | Batch | HugeReset | Eof,
         huge,
         {},
         false,
         1,
         true},
        {"batches wait while the window is full",
         Batch | WindowFull | HugeReset | Eof,
         huge,
         {},
         false,
         0,
         true},
        {"ResetGraphics before server frames",
         Reset | Eof,
         "connect: connection lost: UnexpectedEof: not enough bytes",
         {},
         false,
         0,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tolvarin::testing::LogCapture log;
        ASSERT_TRUE(log.installed());
        Harness h;
        const unsigned e = row.events;
        if (e & Stop) (void)h.stop.first.send(std::monostate{});
        if (e & KeyPress) h.key_press();
        if (e & CloseCommands) h.commands.first = SessionCommandSender{};
        if (e & DecodePanic) h.finished_decode(true);
        if (e & DecodeDone) h.finished_decode(false);
        if (e & WindowFull) h.state->counters.sent_seq->store(4);
        if (e & Batch) {
            ASSERT_TRUE(h.graphics.first.try_send(one_tile_batch()));
        }
        if (e & HugeReset) {
            ASSERT_TRUE(h.resets.first.try_send(reset_notice(9000, 10)));
        }
        if (e & Reset) {
            ASSERT_TRUE(h.resets.first.try_send(reset_notice(640, 480)));
        }
        if (e & Eof) h.push(std::unexpected(IoError::not_enough_bytes()));

        EXPECT_EQ(h.outcome(h.run_loop()), row.outcome);
        const auto written = h.written();
        ASSERT_EQ(written.size(), row.written.size());
        for (std::size_t i = 0; i < written.size(); ++i) EXPECT_TRUE(row.written[i](written[i]));
        EXPECT_EQ(log.count("rdp received shutdown signal, id: s1") == 1, row.stop_record);
        EXPECT_EQ(h.frame_sink->messages().size(), row.batches);
        EXPECT_EQ(h.pdus.second.try_recv().has_value(), row.frame_left);
        if (e & WindowFull) {
            EXPECT_EQ(h.graphics.second.queued(), 1u);
        }
        if (e & Reset) {
            EXPECT_EQ(h.state->decoded_image->width(), 640);
        }
        if (e & HugeReset) {
            EXPECT_EQ(h.state->decoded_image->width(), 64);
        }
    }
}

TEST(SessionLoop, TheSessionEndsAsItsConnectionDoes) {
    struct Row {
        const char* name;
        std::optional<PduResult> last;  // none: the I/O actor drops its sender
        std::string outcome;
        std::string record;
    };
    const std::vector<Row> rows = {
        {"end of stream", PduResult{std::unexpected(IoError::not_enough_bytes())},
         "connect: connection lost: UnexpectedEof: not enough bytes",
         "session ended by remote, id: s1, kind: UnexpectedEof, msg: not enough bytes"},
        {"reset", os_error(std::errc::connection_reset),
         "connect: connection lost: ConnectionReset: ", "kind: ConnectionReset"},
        {"broken pipe", os_error(std::errc::broken_pipe),
         "connect: connection lost: BrokenPipe: ", "kind: BrokenPipe"},
        {"aborted", os_error(std::errc::connection_aborted),
         "connect: connection lost: ConnectionAborted: ", "kind: ConnectionAborted"},
        {"another read error", os_error(std::errc::timed_out), "internal-error: read pdu: ", ""},
        {"the actor gone", std::nullopt, "internal-error: IO actor closed unexpectedly", ""},
        {"the server's Terminate", frame(tessel::pdu::FrameKind::X224, ultimatum()), "success",
         "rdp receive terminate message, id: s1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tolvarin::testing::LogCapture log;
        Harness h;
        if (row.last) {
            h.push(*row.last);
        } else {
            auto gone = std::move(h.pdus.first);
        }
        const auto outcome = h.outcome(h.run_loop());
        EXPECT_EQ(outcome.substr(0, row.outcome.size()), row.outcome) << outcome;
        if (!row.record.empty()) {
            EXPECT_NE(log.line_with(row.record), "");
        }
    }
}

TEST(SessionLoop, FramesTheStackFailsOnAreSkipped) {
    tolvarin::testing::LogCapture log;
    Harness h;
    h.push(frame(tessel::pdu::FrameKind::X224, {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80}));
    h.push(frame(tessel::pdu::FrameKind::FastPath, {0x00, 0x40, 0x02}));
    h.push(frame(tessel::pdu::FrameKind::X224, ultimatum()));
    EXPECT_EQ(h.outcome(h.run_loop()), "success");
    EXPECT_NE(log.line_with("PDU process error (skipping frame), id: s1, action: X224, err: "), "");
    EXPECT_NE(log.line_with("Intercept decode error (skipping frame), id: s1, err: "), "");
    EXPECT_NE(log.line_with("rdp receive terminate message"), "");
}

PduResult hidden_pointer_frame() {
    return frame(tessel::pdu::FrameKind::FastPath, {0x00, 0x05, 0x05, 0x00, 0x00});
}

asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
}

// One source after the other, each while the loop waits.
asio::awaitable<void> arrive_one_by_one(Harness& h) {
    co_await pause();
    auto notice = reset_notice(640, 480);
    (void)h.resets.first.try_send(std::move(notice));
    co_await pause();
    (void)h.graphics.first.try_send(one_tile_batch());
    co_await pause();
    h.key_press();
    co_await pause();
    // (Braced lists inside a coroutine trip GCC 12: the frame is made outside.)
    (void)co_await h.pdus.first.send(hidden_pointer_frame());
    co_await pause();
    (void)h.stop.first.send(std::monostate{});
}

TEST(SessionLoop, TheWaitWakesForEverySource) {
    Harness h;
    asio::co_spawn(h.io, arrive_one_by_one(h), asio::detached);
    EXPECT_EQ(h.outcome(h.run_loop()), "success");
    EXPECT_EQ(h.state->decoded_image->width(), 640);
    EXPECT_EQ(h.frame_sink->messages().size(), 1u);
    const auto written = h.written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(is_fast_path(written[0]));
    EXPECT_TRUE(is_tpkt(written[1]));
    EXPECT_EQ(h.state->frame_counter, 1u);
    // The hidden-pointer update reached the page through the stage.
    EXPECT_FALSE(h.pointer_sink->messages().empty());
}

Bytes demand_active(std::uint16_t width, std::uint16_t height) {
    namespace rdp_pdu = tessel::pdu::rdp;
    rdp_pdu::BitmapCapability bitmap;
    bitmap.desktop_width = width;
    bitmap.desktop_height = height;
    std::vector<rdp_pdu::CapabilitySet> sets{rdp_pdu::CapabilitySet{bitmap}};
    return tessel::connector::testing::share_control(
        rdp_pdu::ServerDemandActive{{'R'}, std::move(sets), 0});
}

// A server-driven reactivation inside the loop: the graphics that come between the new
// Demand Active and the end of the finalization reach the page once the activation is done,
// and the session goes on.
TEST(SessionLoop, GraphicsOfTheNewActivationDuringItsFinalizationAreDrawnAfterIt) {
    namespace ct = tessel::connector::testing;
    tolvarin::testing::LogCapture log;
    Harness h;
    h.push(frame(tessel::pdu::FrameKind::X224,
                 ct::share_control(tessel::pdu::rdp::ServerDeactivateAll{{'R'}})));
    h.push(hidden_pointer_frame());  // the old desktop's: dropped
    h.push(frame(tessel::pdu::FrameKind::X224, demand_active(640, 480)));
    h.push(hidden_pointer_frame());  // the new one's
    h.push(frame(tessel::pdu::FrameKind::X224, ct::font_map()));
    h.push(frame(tessel::pdu::FrameKind::X224, ultimatum()));
    EXPECT_EQ(h.outcome(h.run_loop()), "success");
    EXPECT_NE(log.line_with("rdp received DeactivateAll, id: s1"), "");
    EXPECT_NE(log.line_with("rdp reactivation: 0 channel and 1 graphics frames handed on"), "");
    EXPECT_EQ(h.state->decoded_image->width(), 640);
    EXPECT_EQ(h.pointer_sink->messages().size(), 1u);
    EXPECT_NE(log.line_with("rdp receive terminate message"), "");
}

}  // namespace
}  // namespace tolvarin::rdp::session
