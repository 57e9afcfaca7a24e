// Following the server's reactivation and ResetGraphics: a whole activation with a new size
// (fast-path frames meanwhile skipped), each way it can fail, the stop signal during the wait,
// the desktop-size limit, and the completion that releases held-back frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/reactivation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "rdp/session/output_handler.hpp"
#include "support/server_frames.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace asio = boost::asio;
namespace ct = tessel::connector::testing;
namespace rdp_pdu = tessel::pdu::rdp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

tessel::async::SharedBytes shared(const Bytes& b) {
    std::shared_ptr<std::uint8_t[]> owner(new std::uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), owner.get());
    // Taken before the return, because the braces are evaluated left to right and owner has been
    // moved from by the time the second value is read.
    const std::uint8_t* data = owner.get();
    return {std::move(owner), data, b.size()};
}

PduResult x224(const Bytes& b) {
    return tessel::async::Pdu{tessel::pdu::FrameKind::X224, shared(b)};
}
PduResult fast_path(const Bytes& b) {
    return tessel::async::Pdu{tessel::pdu::FrameKind::FastPath, shared(b)};
}

// The starting size of 1024x768 is also in connection_result(). Tests that expect no change look
// for a width of 1024, so the two must stay equal.
tessel::connector::Config config() {
    tessel::connector::Config c;
    c.desktop_size = {1024, 768};
    c.client_name = "test";
    return c;
}

tessel::connector::ConnectionResult connection_result() {
    return tessel::connector::ConnectionResult{
        .io_channel_id = ct::IO_CHANNEL,
        .user_channel_id = ct::USER_CHANNEL,
        .share_id = ct::SHARE_ID,
        .static_channels = {},
        .desktop_size = {1024, 768},
        .enable_server_pointer = true,
        .pointer_software_rendering = false,
        .connection_activation =
            tessel::connector::ConnectionActivationSequence{config(), ct::IO_CHANNEL,
                                                            ct::USER_CHANNEL},
        .compression_type = {},
    };
}

Bytes demand_active(std::uint16_t width, std::uint16_t height) {
    // The desktop size travels in the bitmap capability, and this is where the reactivation gets
    // the new size from.
    rdp_pdu::BitmapCapability bitmap;
    bitmap.desktop_width = width;
    bitmap.desktop_height = height;
    std::vector<rdp_pdu::CapabilitySet> sets{rdp_pdu::CapabilitySet{bitmap}};
    return ct::share_control(rdp_pdu::ServerDemandActive{{'R'}, std::move(sets), 0});
}

Bytes deactivate_all() {
    return ct::share_control(rdp_pdu::ServerDeactivateAll{{'R'}});
}

// A slow-path Update PDU (its body is the stage's business).
Bytes update(std::uint8_t marker) {
    // The marker is the last byte of the body, so the tests can tell which of several updates was
    // handed on and which was dropped.
    rdp_pdu::ShareDataPdu pdu;
    pdu.body = rdp_pdu::UpdatePdu{{0x00, 0x00, marker}};
    return ct::share_data(std::move(pdu));
}

// The two frames differ in the third byte, so a comparison with the replayed frames shows which
// one survived.
const Bytes FAST_PATH_BEFORE{0x00, 0x05, 0x02, 0x00, 0x00};
const Bytes FAST_PATH_AFTER{0x00, 0x05, 0x05, 0x00, 0x00};

// The loop's side, scripted: each wait takes the next scripted answer; with none left it waits
// for the deadline.
class ScriptedIo final : public LoopIo {
  public:
    asio::awaitable<ReactivationWait> next_frame(Clock::time_point deadline) override {
        if (!script.empty()) {
            // Moved out before the pop, which destroys the front element. Each answer is used
            // once, so a script lists the waits in order.
            auto next = std::move(script.front());
            script.pop_front();
            co_return next;
        }
        // This is a real wait on the running context, so a script that ends too early shows up as
        // a timeout after the full limit and not as a hang.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
        co_return ReactivationWait{WaitTimedOut{}};
    }
    bool write(Bytes bytes) override {
        // A refused frame is not recorded, and the false result is how the reactivation learns
        // that the queue is gone.
        if (!writable) return false;
        written.push_back(std::move(bytes));
        return true;
    }
    void emit_desktop_size(std::uint16_t w, std::uint16_t h) override {
        emitted.emplace_back(w, h);
    }
    void replay(std::vector<tessel::async::Pdu> frames) override {
        // Copies the bytes out so that they can be compared with plain vectors. Frames are
        // appended, so the order holds across calls; the frame kind is not kept.
        for (const auto& f : frames)
            replayed.emplace_back(f.bytes.span().begin(), f.bytes.span().end());
    }

    std::deque<ReactivationWait> script;
    std::vector<Bytes> written;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> emitted;
    std::vector<Bytes> replayed;
    bool writable = true;
};

struct Reactivation : ::testing::Test {
    // The reactivation reaches the loop through the state.
    Reactivation() { state->loop_io = &scripted; }

    static std::unique_ptr<SessionState> make_state() {
        // The state needs an executor whose context outlives it. Being static, this one outlives
        // the state of each test; it is not run, as the reactivation runs on the fixture's io.
        static asio::io_context unused;
        auto made = make_session_state(nullptr, "s1", connection_result(), make_frame_counters(),
                                       unused.get_executor());
        if (!made) return nullptr;
        return std::move(*made);
    }

    std::expected<void, RdpSessionError> run(
        std::chrono::steady_clock::duration limit = REACTIVATION_LIMIT) {
        // Each run consumes its own activation sequence, which starts from the beginning, so a
        // test can call run() more than once.
        auto sequence = std::make_unique<tessel::connector::ConnectionActivationSequence>(
            config(), ct::IO_CHANNEL, ct::USER_CHANNEL);
        auto done =
            asio::co_spawn(io, reactivate(*state, std::move(sequence), limit), asio::use_future);
        // Returns as soon as the coroutine has finished and no work is left; 20 seconds is the
        // upper bound. The check after it tells a finished reactivation from one still waiting.
        io.run_for(std::chrono::seconds(20));
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return done.get();
    }

    // Turns both outcomes into text, so one comparison covers them and a failing test prints the
    // actual error.
    std::string error_of(std::expected<void, RdpSessionError> r) {
        return r ? std::string("success") : r.error().message();
    }

    asio::io_context io;
    std::unique_ptr<SessionState> state = make_state();
    ScriptedIo scripted;
};

TEST_F(Reactivation, AReactivationWithANewSizeRebuildsTheImageAndReleasesHeldBackFrames) {
    // Leftovers of the old desktop: two held-back frames that must go out, and a dirty rectangle
    // and a marked pixel byte that must be gone afterwards.
    state->resize.suppress = true;
    state->resize.deferred_svc = {{0xAA}, {0xBB}};
    state->dirty_rects.push_back({0, 0, 9, 9});
    state->dirty = true;
    state->decoded_image->data_mut()[0] = 7;
    // The demand active divides the graphics: the fast-path frame and update 1 before it belong to
    // the old desktop, those after it to the new one. The font map ends the activation.
    scripted.script = {
        {fast_path(FAST_PATH_BEFORE)}, {x224(update(1))}, {x224(demand_active(1280, 720))},
        {fast_path(FAST_PATH_AFTER)},  {x224(update(2))}, {x224(ct::font_map())}};
    EXPECT_EQ(error_of(run()), "success");
    // The graphics of the old desktop are dropped, those of the new one handed on in order.
    EXPECT_EQ(scripted.replayed, (std::vector<Bytes>{FAST_PATH_AFTER, update(2)}));
    // Confirm Active, Synchronize, two Controls, Font List, then the held-back frames in order.
    ASSERT_EQ(scripted.written.size(), 7u);
    // The activation's own PDUs are 1 + 1 + 2 + 1 = 5, at positions 0 to 4. The held-back frames
    // must follow them, as the server accepts channel data again once the activation is done.
    EXPECT_EQ(scripted.written[5], Bytes{0xAA});
    EXPECT_EQ(scripted.written[6], Bytes{0xBB});
    EXPECT_EQ(scripted.emitted,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1280, 720}}));
    ASSERT_TRUE(state->decoded_image);
    EXPECT_EQ(state->decoded_image->width(), 1280);
    EXPECT_EQ(state->decoded_image->height(), 720);
    // The byte set to 7 reads 0, so the image was made anew and not merely resized over its old
    // pixels.
    EXPECT_EQ(state->decoded_image->data()[0], 0);
    EXPECT_FALSE(state->resize.suppress);
    EXPECT_TRUE(state->resize.deferred_svc.empty());
    EXPECT_TRUE(state->dirty_rects.empty());
    EXPECT_FALSE(state->dirty);
}

TEST_F(Reactivation, ADeactivateAllDuringTheFinalizationStartsTheActivationOver) {
    // The first activation has already taken a size and collected update 1 when the second
    // DeactivateAll arrives. Both are discarded: 1280x720 is not announced, and of the updates
    // just number 2 is handed on.
    scripted.script = {{x224(demand_active(1280, 720))},
                       {x224(update(1))},
                       {x224(deactivate_all())},
                       {fast_path(FAST_PATH_BEFORE)},
                       {x224(demand_active(1600, 900))},
                       {x224(update(2))},
                       {x224(ct::font_map())}};
    EXPECT_EQ(error_of(run()), "success");
    // Two Confirm Actives, each with the four finalization PDUs.
    const auto confirms =
        std::count_if(scripted.written.begin(), scripted.written.end(), [](const Bytes& b) {
            const auto pdus = ct::sent_share_control(b);
            // The empty check must come first, since front() on an empty vector is undefined.
            return !pdus.empty() &&
                   std::holds_alternative<rdp_pdu::ClientConfirmActive>(pdus.front().pdu);
        });
    EXPECT_EQ(confirms, 2);
    // Each activation sends 1 + 4 = 5 PDUs, so two make 10: the first had sent its whole answer
    // before it was abandoned.
    EXPECT_EQ(scripted.written.size(), 10u);
    EXPECT_EQ(scripted.emitted,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1600, 900}}));
    EXPECT_EQ(state->decoded_image->width(), 1600);
    EXPECT_EQ(scripted.replayed, std::vector<Bytes>{update(2)});
}

// A static channel's message during the reactivation (the clipboard or drive server of a real
// session answers its own channel meanwhile) is not the activation's: it reaches the stage
// afterwards instead of failing the step, also across a restarted activation.
TEST_F(Reactivation, StaticChannelDataDuringTheActivationIsHandedOnAfterIt) {
    // Its channel header (length 2, first and last chunk) and two bytes.
    const Bytes message{0x02, 0, 0, 0, 0x03, 0, 0, 0, 0xCA, 0xFE};
    // One above the I/O channel, so the message arrives on a channel the activation does not own.
    const Bytes channel_data = ct::indication(message, ct::USER_CHANNEL, ct::IO_CHANNEL + 1);
    // The message comes once before the first demand active and once after the DeactivateAll.
    // Graphics at these places would be dropped, but channel data has to survive both, so it
    // appears twice in the replay, ahead of update 2.
    scripted.script = {
        {x224(channel_data)},  {x224(demand_active(1280, 720))}, {x224(deactivate_all())},
        {x224(channel_data)},  {x224(demand_active(1280, 720))}, {x224(update(2))},
        {x224(ct::font_map())}};
    EXPECT_EQ(error_of(run()), "success");
    EXPECT_EQ(scripted.replayed, (std::vector<Bytes>{channel_data, channel_data, update(2)}));
    EXPECT_EQ(scripted.emitted,
              (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1280, 720}}));
}

TEST_F(Reactivation, AFailedReactivationSaysWhereItStopped) {
    struct Row {
        const char* name;
        std::vector<ReactivationWait> script;
        bool writable;
        std::string error;  // the start of the error's text
    };
    // The text of this error must reach the caller behind the reactivation's own prefix, so that
    // the log tells what failed and when.
    const tessel::stream::IoError boom{tessel::stream::IoKind::Other, "boom"};
    std::vector<Row> rows;
    rows.push_back({"channel closed",
                    {{WaitClosed{}}},
                    true,
                    "IO actor closed pdu channel during reactivation"});
    rows.push_back({"read error",
                    {{PduResult{std::unexpected(boom)}}},
                    true,
                    "read pdu during reactivation: boom"});
    rows.push_back({"not a demand active",
                    {{x224(ct::font_map())}},
                    true,
                    "reactivation step (server-driven): "});
    rows.push_back(
        {"write queue gone", {{x224(demand_active(800, 600))}}, false, "writer task closed"});
    // The width alone breaks the limit here; 720 is well within it. The activation's script is
    // complete, so the size is the one reason to fail.
    rows.push_back({"size past the limit",
                    {{x224(demand_active(9000, 720))}, {x224(ct::font_map())}},
                    true,
                    "desktop size 9000x720 exceeds 8192x8192"});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces whatever the row before left unread, so that no row starts with another row's
        // answers.
        scripted.script.assign(row.script.begin(), row.script.end());
        scripted.writable = row.writable;
        // Once run_for has run out of work the context counts as stopped. Without the restart the
        // next run would return at once and its coroutine would not be run.
        io.restart();
        const auto error = error_of(run());
        EXPECT_EQ(error.substr(0, row.error.size()), row.error) << error;
        // A failure leaves the old image in place and announces no size. The rows share one state,
        // so this also keeps the start the same for the next row.
        EXPECT_EQ(state->decoded_image->width(), 1024);
        EXPECT_TRUE(scripted.emitted.empty());
    }
}

TEST_F(Reactivation, AServerThatNeverAnswersTimesOut) {
    // Read before the run, so the measured time includes the whole wait. With an empty script the
    // loop sleeps until the deadline, and the error names the first state because no demand active
    // ever came.
    const auto started = Clock::now();
    EXPECT_EQ(error_of(run(std::chrono::seconds(1))),
              "reactivation timed out after 1s in state CapabilitiesExchange (waiting for server "
              "PDU)");
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(1));
}

TEST_F(Reactivation, TheStopSignalEndsTheWait) {
    // The size of 1280x720 was received but the activation was not finished, so it may not be
    // applied. Stopping counts as success, and the caller cannot read from the result alone that a
    // resize took place.
    scripted.script = {{x224(demand_active(1280, 720))}, {WaitStopped{}}};
    EXPECT_EQ(error_of(run()), "success");
    EXPECT_EQ(state->decoded_image->width(), 1024);
    EXPECT_TRUE(scripted.emitted.empty());
}

TEST_F(Reactivation, ResetGraphicsRebuildsForItsSizeWithinTheLimit) {
    struct Row {
        std::uint32_t width, height;
        std::string error;
    };
    // The sizes arrive as 32-bit numbers and are cut down to 16 bits by clamping: 70,000 becomes
    // 65,535 and is refused. Dropping the high bits would give 4,464, which would wrongly pass.
    // 8,193 is the first width over the limit.
    const Row rows[] = {
        {800, 600, ""},
        {70'000, 1'000, "desktop size 65535x1000 exceeds 8192x8192"},
        {8'193, 10, "desktop size 8193x10 exceeds 8192x8192"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.width);
        // The recorder lives as long as the fixture, so the size emitted by the accepted row must
        // be cleared before the next one is checked.
        scripted.emitted.clear();
        auto r = handle_reset_graphics(*state, {row.width, row.height});
        if (row.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(state->decoded_image->width(), row.width);
            EXPECT_EQ(scripted.emitted.size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), row.error);
            EXPECT_TRUE(scripted.emitted.empty());
        }
    }
}

TEST_F(Reactivation, ResetGraphicsCompletesOnlyTheResizeThatAskedForItsSize) {
    state->resize.awaiting_reactivation = true;
    // A resize to 640x480 is under way. The server's 800x600 does not match it, so the image is
    // rebuilt but the resize stays open and the held-back frame stays held.
    state->resize.inflight = InflightResize{3, {}, 640, 480};
    state->resize.suppress = true;
    state->resize.deferred_svc = {{0x01}};

    ASSERT_TRUE(handle_reset_graphics(*state, {800, 600}));
    EXPECT_TRUE(state->resize.awaiting_reactivation);
    EXPECT_TRUE(scripted.written.empty());

    // Now the size matches, which closes the resize: the waiting flag, the pending request and the
    // suppression are all cleared, and the held-back frame is written.
    ASSERT_TRUE(handle_reset_graphics(*state, {640, 480}));
    EXPECT_FALSE(state->resize.awaiting_reactivation);
    EXPECT_FALSE(state->resize.inflight);
    EXPECT_FALSE(state->resize.suppress);
    EXPECT_EQ(scripted.written, std::vector<Bytes>{{0x01}});
}

}  // namespace
}  // namespace tolvarin::rdp::session
