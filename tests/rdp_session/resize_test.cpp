// Resizing a running session, at the loop with scripted server frames: the monitor layout a
// request becomes, the waits for uploads and a quiet server, the Display Control retries, the
// requests that supersede each other, both completions and the time-out, and what a resize
// holds back (device-redirection answers, clipboard uploads) coming out again on every way out.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/resize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeindex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rdp/duration_text.hpp"
#include "rdp/session/loop.hpp"
#include "session_fixture.hpp"
#include "shell/testing/test_app.hpp"
#include "support/log_capture.hpp"
#include "support/server_frames.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/displaycontrol/pdu.hpp"
#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/x224.hpp"

namespace tolvarin::rdp::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<void, RdpSessionError>;
using Clock = std::chrono::steady_clock;

// These ids tie the parts together: the harness attaches its channels under them, the server
// frames are addressed to them, and the checks on sent frames look for them.
constexpr std::uint16_t DRDYNVC_CHANNEL = 1005;
constexpr std::uint16_t RDPDR_CHANNEL = 1004;
constexpr std::uint16_t USER_CHANNEL = 1007;

// Copies the bytes into an array with shared ownership, so a queued frame doesn't depend on the
// caller's vector.
tessel::async::SharedBytes shared(const Bytes& b) {
    std::shared_ptr<std::uint8_t[]> owner(new std::uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), owner.get());
    // Taken before the return moves `owner` away: braced initializers run left to right, so
    // `owner.get()` in the second place would already read an emptied pointer.
    const std::uint8_t* data = owner.get();
    return {std::move(owner), data, b.size()};
}

PduResult x224(const Bytes& b) {
    return tessel::async::Pdu{tessel::pdu::FrameKind::X224, shared(b)};
}

// An indication is the server-to-client form. What the client sends is a send-data request, which
// is the form `layout_of` and `drive_tag` look for.
Bytes mcs_frame(std::uint16_t channel, const Bytes& user_data) {
    tessel::pdu::x224::X224<tessel::pdu::mcs::McsMessage> f{tessel::pdu::mcs::McsMessage{
        tessel::pdu::mcs::SendDataIndication{1002, channel, user_data}}};
    return *tessel::core::encode_vec(f);
}

// One whole static-channel message: its length, first-and-last flags, the bytes.
Bytes channel_chunk(std::uint16_t channel, const Bytes& payload) {
    Bytes chunk;
    // Little-endian, low byte first: a payload of 56 bytes gets the length 38 00 00 00.
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(static_cast<std::uint32_t>(payload.size()));
    // First (1) and last (2) together: the message is complete in this one chunk, so nothing is
    // left waiting for reassembly.
    put32(3);
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return mcs_frame(channel, chunk);
}

// Wraps a dynamic-channel PDU from the inside out: the static chunk header, the MCS indication on
// the drdynvc channel, then the X.224 frame that the loop reads.
template <class T>
PduResult dvc_frame(const T& pdu) {
    return x224(channel_chunk(DRDYNVC_CHANNEL, *tessel::core::encode_vec(pdu)));
}

// The dynamic channel's id, which the server picks when it creates the channel. The create
// request, the data and the close must carry the same one, or they would speak of different
// channels.
constexpr std::uint32_t DISPLAY_CONTROL_DVC = 7;

// The server's Display Control capabilities, on the open channel.
PduResult display_control_caps() {
    namespace dc = tessel::displaycontrol;
    dc::DisplayControlPdu caps{*dc::DisplayControlCapabilities::create(16, 8192, 8192)};
    return dvc_frame(tessel::dvc::Data{DISPLAY_CONTROL_DVC, *tessel::core::encode_vec(caps)});
}

// The server opens the Display Control channel and sends its capabilities.
std::vector<PduResult> display_control_opening() {
    tessel::dvc::CreateRequest create;
    create.channel_id = DISPLAY_CONTROL_DVC;
    create.channel_name = std::string{tessel::displaycontrol::CHANNEL_NAME};
    std::vector<PduResult> frames;
    // The order is the protocol's: the dynamic-channel capabilities come first, then the create
    // request that gives the id its meaning, then data on that id. `open_display_control` pushes
    // the frames in this order.
    frames.push_back(dvc_frame(tessel::dvc::CapabilitiesRequest{}));
    frames.push_back(dvc_frame(create));
    frames.push_back(display_control_caps());
    return frames;
}

PduResult display_control_closing() {
    return dvc_frame(tessel::dvc::Close{DISPLAY_CONTROL_DVC});
}

// Built outside the coroutines: g++ 12 mishandles braced initializers inside them.
PduResult drive_frame(std::uint8_t tag) {
    // The tag is the last byte because the echo returns the payload unchanged and `drive_tag`
    // reads the last byte of the frame sent back.
    return x224(channel_chunk(RDPDR_CHANNEL, Bytes{0x72, 0x44, tag}));
}
PduResult deactivate_all() {
    return x224(
        tessel::connector::testing::share_control(tessel::pdu::rdp::ServerDeactivateAll{{'R'}}));
}
PduResult demand_active(std::uint16_t width, std::uint16_t height) {
    namespace rdp_pdu = tessel::pdu::rdp;
    rdp_pdu::BitmapCapability bitmap;
    bitmap.desktop_width = width;
    bitmap.desktop_height = height;
    // The bitmap set is the one capability offered; it carries the desktop size at which the
    // server reactivates.
    std::vector<rdp_pdu::CapabilitySet> sets{rdp_pdu::CapabilitySet{bitmap}};
    return x224(tessel::connector::testing::share_control(
        rdp_pdu::ServerDemandActive{{'R'}, std::move(sets), 0}));
}

// The device-redirection channel of the test: answers every message with the same bytes, as a
// drive answers the server's file requests.
struct Echo {
    Bytes bytes;
    // Must equal the number of bytes `encode` writes.
    [[nodiscard]] std::size_t size() const { return bytes.size(); }
    [[nodiscard]] std::string_view name() const { return "echo"; }
    [[nodiscard]] std::expected<void, tessel::core::EncodeError> encode(
        tessel::core::WriteCursor& dst) const {
        dst.write_slice(bytes);
        return {};
    }
};
// Stands in the session under the static channel name "rdpdr". Each message in gives one message
// out, so a test can count the held answers by the requests it pushed and tell them apart by their
// tags.
class EchoDrive final : public tessel::svc::SvcProcessor {
  public:
    [[nodiscard]] tessel::svc::ChannelName channel_name() const override {
        return tessel::svc::ChannelName{"rdpdr"};
    }
    [[nodiscard]] std::expected<tessel::svc::SvcMessages, tessel::core::PduError> process(
        tessel::core::Bytes data) override {
        tessel::svc::SvcMessages out;
        // The answer owns a copy, so it doesn't lean on `data` after `process` has returned.
        out.emplace_back(Echo{Bytes(data.begin(), data.end())});
        return out;
    }
};

// A layout written for the server: the last 56 bytes are the monitor layout PDU of one monitor.
struct Layout {
    std::uint32_t width = 0, height = 0, scale = 0;
};
// Reads four bytes from `at`, low byte first, with no bounds check: the caller must know they are
// there. E2 04 00 00 gives 1250. The top byte is widened to unsigned first, as shifting 0x80 or
// more by 24 would reach the sign bit of an int.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::optional<Layout> layout_of(const Bytes& frame) {
    // The size test comes first, because the subtraction below would wrap around on a shorter
    // frame.
    if (frame.size() <= 56 || !is_send_data_request_on(frame, DRDYNVC_CHANNEL)) return std::nullopt;
    // Counted from the end, so the lengths of the MCS, static-channel and dynamic-channel headers
    // in front don't matter.
    const std::size_t p = frame.size() - 56;
    // Type 2 and length 56, by their low bytes. This passes over the other frames the client
    // writes on the same channel, such as its answers to the channel's opening.
    if (frame[p] != 2 || frame[p + 4] != 56) return std::nullopt;
    // The PDU has 8 bytes of header and 8 of monitor list header, then 40 for the monitor. Within
    // the monitor, width is at 12, height at 16 and desktop scale at 32, which gives 28, 32 and
    // 48.
    return Layout{le32(frame, p + 28), le32(frame, p + 32), le32(frame, p + 48)};
}
// The echoed device-redirection answer's tag (its last byte).
std::optional<std::uint8_t> drive_tag(const Bytes& frame) {
    if (!is_send_data_request_on(frame, RDPDR_CHANNEL)) return std::nullopt;
    return frame.back();
}

using Reply = CommandReply::Receiver;

// A whole session without a socket: the test plays the server through `pdus` and `resets`, the
// user through `commands`, and reads what would go out from `queue`. The loop and the script share
// one io_context, driven by the thread that calls `run`, so the script looks at the state between
// the loop's steps. Use one harness per run, since the stop signal is a one-shot.
struct ResizeHarness {
    explicit ResizeHarness(std::uint16_t width = 1024, std::uint16_t height = 768)
        : queue(make_write_queue(io.get_executor())),
          frame_ch(1, std::make_shared<testing::RecordingSink>()),
          pointer_ch(2, std::make_shared<testing::RecordingSink>()) {
        auto result = testing::offline_result(width, height);
        auto drdynvc = std::make_unique<tessel::dvc::DrdynvcClient>();
        // The Display Control client is attached before the session starts, so that the server's
        // later create request finds a handler under that channel name.
        drdynvc->attach(std::make_unique<tessel::displaycontrol::DisplayControlClient>(nullptr));
        result.static_channels.insert(std::move(drdynvc));
        result.static_channels.attach_channel_id(
            std::type_index(typeid(tessel::dvc::DrdynvcClient)), DRDYNVC_CHANNEL);
        result.static_channels.insert(std::make_unique<EchoDrive>());
        result.static_channels.attach_channel_id(std::type_index(typeid(EchoDrive)), RDPDR_CHANNEL);
        result.static_channels.set_user_channel_id(USER_CHANNEL);
        auto made = make_session_state(&app, "s1", std::move(result), make_frame_counters(),
                                       io.get_executor());
        if (!made) throw std::runtime_error(made.error().to_string());
        state = std::move(*made);
        state->rdpdr_channel_id = RDPDR_CHANNEL;
        // The default reactivation wait is 15 s, longer than the 10 s that `until` allows, so the
        // tests run on shorter times. A test that needs one wait to outlast it, or to end sooner,
        // sets that field again.
        state->resize.timings = ResizeTimings{5ms, 40ms, 2s};
        uploads.gate = clipboard::UploadGate::make();
        // No upload runs: the seam records the stream ids in the order they are handed over. The
        // lambda holds `this`, so the harness must stay where it was built.
        uploads.start_uploads = [this](std::vector<tessel::cliprdr::FileContentsRequest> r) {
            for (auto& one : r) started.push_back(one.stream_id);
        };
    }

    // The server opens the Display Control channel; returns once the session has seen it.
    asio::awaitable<void> open_display_control() {
        auto frames = display_control_opening();
        for (auto& frame : frames) co_await push(std::move(frame));
        // Pushing the frames doesn't mean the loop has handled them. Without this wait a resize
        // sent next could find the channel not ready and be deferred, which is another path than
        // the one under test.
        auto done = [this] { return display_control_open(); };
        EXPECT_TRUE(co_await until(done));
    }
    asio::awaitable<void> close_display_control() {
        auto frame = display_control_closing();
        co_await push(std::move(frame));
        auto done = [this] { return !display_control_open(); };
        EXPECT_TRUE(co_await until(done));
    }
    // Whether a layout can be encoded now (the stage is on the loop's thread between frames).
    bool display_control_open() {
        // The stage can be absent for a moment while it is in use elsewhere; that counts as not
        // open, and `until` asks again.
        if (!state->active_stage) return false;
        auto* drdynvc = state->active_stage->static_channels().get<tessel::dvc::DrdynvcClient>();
        auto* control =
            drdynvc ? drdynvc->get<tessel::displaycontrol::DisplayControlClient>() : nullptr;
        // A trial encoding whose bytes are dropped, so nothing reaches the write queue. The result
        // has two layers, and both must hold: there is an answer at all, and the answer is not an
        // error.
        auto e = state->active_stage->encode_monitor_layout(800, 600);
        return control && control->ready() && e && e->has_value();
    }
    // A server request on the device-redirection channel, answered by the echo with `tag`.
    asio::awaitable<void> drive_request(std::uint8_t tag) {
        auto frame = drive_frame(tag);
        co_await push(std::move(frame));
    }
    // Waits for room in the channel, so frames arrive in the order they are pushed. The send
    // reports false when the channel is closed, and the script then stops by the exception.
    asio::awaitable<void> push(PduResult r) {
        const bool queued = co_await pdus.first.send(std::move(r));
        if (!queued) throw std::runtime_error("pdu channel closed");
    }

    // Queues the command and returns without waiting for the loop, so several calls in a row reach
    // it as a burst. The outcome shows later in the receiver, which the test reads with `answer`.
    Reply resize(std::uint16_t width, std::uint16_t height, double scale = 1.0) {
        auto [tx, rx] = CommandReply::make(io.get_executor());
        (void)commands.first.send(
            SessionCommand{SessionCommand::Resize{width, height, scale, std::move(tx)}});
        return std::move(rx);
    }

    // The loop runs beside `script`, which ends it with the stop signal.
    Result run(std::function<asio::awaitable<void>(ResizeHarness&)> script) {
        auto loop = asio::co_spawn(io,
                                   rdp_session_loop(*state,
                                                    LoopInputs{
                                                        .stop = stop.second,
                                                        .commands = commands.second,
                                                        .graphics_frames = graphics.second,
                                                        .graphics_events = resets.second,
                                                        .pdus = pdus.second,
                                                        .writes = queue.first,
                                                        .frame_channel = frame_ch,
                                                        .pointer_channel = pointer_ch,
                                                        .clipboard_events = clip_events,
                                                        .uploads = uploads,
                                                    }),
                                   asio::use_future);
        // Spawned after the loop on the same context. Neither has run yet: both start with the
        // first `run_for` below.
        asio::co_spawn(io, run_script(std::move(script)), asio::detached);
        const auto limit = Clock::now() + 20s;
        // Short slices let this one thread drive the loop and watch the limit. `restart` is needed
        // because a context that ran out of work stays stopped, and `run_for` would then return at
        // once without doing anything.
        while (loop.wait_for(0s) != std::future_status::ready) {
            if (Clock::now() > limit) throw std::runtime_error("the loop did not end within 20 s");
            io.restart();
            io.run_for(2ms);
        }
        // Also rethrows an exception that left the loop, so it fails the test instead of being
        // lost.
        return loop.get();
    }
    // Takes the script by value so that it lives in this coroutine's frame. A lambda coroutine
    // reaches its captures through the closure object, which must therefore outlive each
    // suspension. The stop goes out after the script returns; a script that throws sends none, and
    // `run` then falls back on its own limit.
    asio::awaitable<void> run_script(std::function<asio::awaitable<void>(ResizeHarness&)> script) {
        co_await script(*this);
        (void)stop.first.send(std::monostate{});
    }

    // Waits on the loop's clock (bounded by 10 s) until `done` holds.
    template <class Done>
    asio::awaitable<bool> until(Done done) {
        // Looks again every millisecond; while the timer waits, the loop gets to run. Running out
        // of time gives false and no exception, so the caller's EXPECT names the place and the
        // script goes on to its stop.
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto limit = Clock::now() + 10s;
        // The condition is tested before the limit, so one that already holds returns without
        // suspending.
        while (!done()) {
            if (Clock::now() >= limit) co_return false;
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return true;
    }
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    // Everything queued for the server so far, kept for later looks.
    const std::vector<Bytes>& written() {
        // Nothing sends these frames on, so the test empties the receiver's own storage under its
        // lock. `sent` collects them over all calls: each look sees the full history in order, not
        // just the news. The result refers to `sent` itself, so a later call may grow it and
        // invalidate iterators.
        auto& st = *queue.second.state();
        std::lock_guard lock(st.mutex);
        for (auto& b : st.items) sent.push_back(std::move(b));
        st.items.clear();
        return sent;
    }
    std::vector<Layout> layouts() {
        std::vector<Layout> out;
        for (const auto& f : written())
            if (auto l = layout_of(f)) out.push_back(*l);
        return out;
    }
    // What reached the server, as "L<width>" for layouts and "D<tag>" for drive answers.
    std::vector<std::string> order() {
        // Frames that are neither, such as the answers to the channel's opening, are left out. The
        // comparison is about the relative order of layouts and drive answers.
        std::vector<std::string> out;
        for (const auto& f : written()) {
            if (auto l = layout_of(f)) out.push_back("L" + std::to_string(l->width));
            if (auto t = drive_tag(f)) out.push_back("D" + std::to_string(*t));
        }
        return out;
    }

    shell::testing::TestApp app;
    // Declared ahead of the queue and the channels below, because members are built in the order
    // of declaration and those take this context's executor.
    asio::io_context io;
    std::pair<WriteQueueSender, WriteQueueReceiver> queue;
    shell::Channel frame_ch;
    shell::Channel pointer_ch;
    std::unique_ptr<SessionState> state;
    UploadSeam uploads;
    std::vector<std::uint32_t> started;  // upload requests started through the seam
    // What `written` has taken from the queue so far.
    std::vector<Bytes> sent;
    // Null unless a test supplies a channel, which it must do before `run` hands the pointer to
    // the loop.
    core::Receiver<ClipboardEvent>* clip_events = nullptr;
    std::pair<core::OneShot<std::monostate>::Sender, core::OneShot<std::monostate>::Receiver> stop =
        core::OneShot<std::monostate>::make(io.get_executor());
    std::pair<SessionCommandSender, SessionCommandReceiver> commands =
        make_command_channel(io.get_executor());
    std::pair<core::Sender<egfx::EgfxBatch>, core::Receiver<egfx::EgfxBatch>> graphics =
        core::make_channel<egfx::EgfxBatch>(4);
    std::pair<core::Sender<egfx::ResetNotice>, core::Receiver<egfx::ResetNotice>> resets =
        core::make_channel<egfx::ResetNotice>(4);
    std::pair<PduSender, PduReceiver> pdus = make_pdu_channel(io.get_executor());
};

using Answer = std::optional<std::expected<void, RdpSessionError>>;
asio::awaitable<void> take_answer(Reply* r, Answer* value) {
    *value = co_await r->receive();
}

// "pending", "closed", "ok" or the error's message.
std::string answer(Reply& r) {
    // Asked first, because receiving from a reply that has not been settled would wait. With a
    // value or a closed channel there, the receive below finishes within one run of a private
    // context, so this works after the harness's own context has stopped.
    if (!r.settled()) return "pending";
    Answer value;
    asio::io_context io;
    asio::co_spawn(io, take_answer(&r, &value), asio::detached);
    io.run();
    if (!value) return "closed";
    return *value ? "ok" : value->error().message();
}

// The stream id is all the tests need to see which requests were started, and in what order.
tessel::cliprdr::FileContentsRequest upload_request(std::uint32_t stream) {
    tessel::cliprdr::FileContentsRequest r;
    r.stream_id = stream;
    return r;
}

// The server answers the layout as a graphics-pipeline reset of the new size.
void reset_to(ResizeHarness& h, std::uint16_t width, std::uint16_t height) {
    if (!h.resets.first.try_send(egfx::ResetNotice{width, height}))
        throw std::runtime_error("reset channel full");
}

TEST(SessionResize, ALogicalSizeBecomesAPhysicalLayoutAndScale) {
    struct Row {
        std::uint16_t width, height;
        double scale;
        Layout layout;
    };
    // In order: 1000 x 700 at 1.25 is 1250 x 875, and the odd height drops to 874. 8000 at 1.5
    // would be 12000 and is cut to 8192, while the height stays 900. 300 at 0.5 is 150, raised to
    // the minimum of 200, and the scale of 50 rises to 100. At 6.0 the size is 6000 x 4200, but
    // the scale of 600 is held to 500.
    const Row rows[] = {
        {1000, 700, 1.25, {1250, 874, 125}},
        {8000, 600, 1.5, {8192, 900, 150}},
        {300, 300, 0.5, {200, 200, 100}},
        {1000, 700, 6.0, {6000, 4200, 500}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " at " << row.scale);
        ResizeHarness h;
        std::optional<Reply> reply;
        auto r = h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
            co_await s.open_display_control();
            reply = s.resize(row.width, row.height, row.scale);
            {
                auto done = [&] { return !s.layouts().empty(); };
                EXPECT_TRUE(co_await s.until(done));
            }
        });
        ASSERT_TRUE(r) << r.error().to_string();
        const auto layouts = h.layouts();
        ASSERT_EQ(layouts.size(), 1u);
        EXPECT_EQ(layouts[0].width, row.layout.width);
        EXPECT_EQ(layouts[0].height, row.layout.height);
        EXPECT_EQ(layouts[0].scale, row.layout.scale);
        // The session keeps the limited scale that was sent, not the one asked for.
        EXPECT_EQ(h.state->resize.scale_factor, row.layout.scale);
        EXPECT_EQ(answer(*reply), "session shutdown") << "the stop answers the one in flight";
    }
}

TEST(SessionResize, TheCurrentSizeIsAnsweredAtOnceAndSendsNothing) {
    ResizeHarness h(1000, 700);
    std::optional<Reply> reply;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        co_await s.open_display_control();
        // 500 x 350 at 2.0 is 1000 x 700 physical, the size the session already has. The
        // comparison is therefore made on physical pixels, after scaling.
        reply = s.resize(500, 350, 2.0);
        {
            auto done = [&] { return reply->settled(); };
            EXPECT_TRUE(co_await s.until(done));
        }
    }));
    EXPECT_EQ(answer(*reply), "ok");
    EXPECT_TRUE(h.layouts().empty());
    // No layout went out, so the scale of this request isn't recorded either.
    EXPECT_FALSE(h.state->resize.scale_factor.has_value());
    // The app is still told the desktop size, once, as it would be after a real change.
    const auto events = h.app.events_named("rdp:desktop-size");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"id":"s1","width":1000,"height":700})");
}

TEST(SessionResize, ANewerRequestSupersedesTheOneWaitingInEachPhase) {
    struct Row {
        const char* phase;
        std::function<asio::awaitable<void>(ResizeHarness&)> enter;  // before the first request
        std::string first;    // the first request's answer at the stop
        std::size_t layouts;  // sent by the stop
    };
    // With no upload running, the first layout leaves at once and is in flight when the second
    // request is read. It can't be taken back, so the later two compete for the queued place and
    // the first waits for the stop. In the other two phases nothing has been sent yet, so each
    // newer request replaces the one before it.
    const Row rows[] = {
        {"awaiting reactivation",
         [](ResizeHarness& h) -> asio::awaitable<void> { co_await h.open_display_control(); },
         "session shutdown", 1},
        {"flush wait",
         [](ResizeHarness& h) -> asio::awaitable<void> {
             co_await h.open_display_control();
             // Begins an upload that is not ended, so the flush wait lasts until the stop.
             h.uploads.gate->tracker->begin();
         },
         "resize superseded by newer request", 0},
        {"deferred (no channel)", [](ResizeHarness&) -> asio::awaitable<void> { co_return; },
         "resize superseded by newer request", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.phase);
        tolvarin::testing::LogCapture log;
        ResizeHarness h;
        h.state->resize.timings.retry = 10s;  // no retry within the test
        std::optional<Reply> a, b, c;
        ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
            co_await row.enter(s);
            a = s.resize(800, 600);
            b = s.resize(900, 600);
            c = s.resize(1000, 600);
            {
                // The second request is settled by the arrival of the third in all three rows, so
                // this also shows that the loop has read the whole burst.
                auto done = [&] { return b->settled(); };
                EXPECT_TRUE(co_await s.until(done));
            }
        }));
        EXPECT_EQ(answer(*b), "resize superseded by newer request");
        EXPECT_EQ(answer(*c), "session shutdown");
        EXPECT_EQ(answer(*a), row.first);
        EXPECT_EQ(h.layouts().size(), row.layouts);
    }
}

TEST(SessionResize, QueuedRequestRunsAfterTheCompletionWithItsOwnScaleAfterTheHeldFrames) {
    ResizeHarness h;
    std::optional<Reply> a, b, c;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        co_await s.open_display_control();
        a = s.resize(800, 600, 1.0);
        {
            auto done = [&] { return s.layouts().size() == 1; };
            EXPECT_TRUE(co_await s.until(done));
        }
        // These arrive with the 800-wide layout in flight, so the echo's answers are held in
        // `deferred_svc` and don't reach the write queue.
        co_await s.drive_request(1);
        co_await s.drive_request(2);
        b = s.resize(900, 600, 1.0);
        c = s.resize(600, 400, 1.5);  // 900 x 600 physical at 150
        {
            // Both halves are needed: something is queued, and the second request has been
            // answered. Together they show that the third took its place.
            auto done = [&] { return s.state->resize.queued.has_value() && b->settled(); };
            EXPECT_TRUE(co_await s.until(done));
        }
        {
            auto done = [&] { return s.state->resize.deferred_svc.size() == 2; };
            EXPECT_TRUE(co_await s.until(done));
        }
        EXPECT_EQ(s.order(), (std::vector<std::string>{"L800"})) << "the answers are held back";
        // The size in flight, so the first resize completes. That one step must release the two
        // held answers and then send the queued request.
        reset_to(s, 800, 600);
        {
            auto done = [&] { return s.layouts().size() == 2; };
            EXPECT_TRUE(co_await s.until(done));
        }
    }));
    EXPECT_EQ(answer(*a), "ok");
    EXPECT_EQ(answer(*b), "resize superseded by newer request");
    EXPECT_EQ(answer(*c), "session shutdown");
    // The held answers go ahead of the next layout. Sent after it, they would fall into the next
    // resize and be held back again.
    EXPECT_EQ(h.order(), (std::vector<std::string>{"L800", "D1", "D2", "L900"}));
    const auto layouts = h.layouts();
    EXPECT_EQ(layouts[1].scale, 150u);
}

TEST(SessionResize, BothCompletionPathsAnswerTheResizeInFlight) {
    namespace ct = tessel::connector::testing;
    for (const bool deactivate : {false, true}) {
        SCOPED_TRACE(deactivate ? "deactivate all" : "reset graphics");
        ResizeHarness h;
        // Shorter than the pause in the deactivation branch, so that a timer left running would
        // fire there and answer with the time-out error.
        h.state->resize.timings.reactivation = 300ms;
        std::optional<Reply> a;
        ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
            co_await s.open_display_control();
            a = s.resize(800, 600);
            {
                auto done = [&] { return s.layouts().size() == 1; };
                EXPECT_TRUE(co_await s.until(done));
            }
            if (deactivate) {
                auto deactivation = deactivate_all();
                co_await s.push(std::move(deactivation));
                // Longer than the resize's own timer: it cannot fire while the reactivation
                // runs, and the completion comes first.
                co_await s.pause(500ms);
                auto demand = demand_active(800, 600);
                co_await s.push(std::move(demand));
                // The font map is the server's last message of a reactivation; the resize is
                // complete when it has been handled.
                auto fonts = x224(ct::font_map());
                co_await s.push(std::move(fonts));
            } else {
                reset_to(s, 640, 480);  // not the size in flight: no completion
                co_await s.pause(20ms);
                EXPECT_FALSE(a->settled());
                reset_to(s, 800, 600);
            }
            {
                auto done = [&] { return a->settled(); };
                EXPECT_TRUE(co_await s.until(done));
            }
        }));
        EXPECT_EQ(answer(*a), "ok");
        EXPECT_FALSE(h.state->resize.awaiting_reactivation);
        EXPECT_FALSE(h.state->resize.suppress);
        // The session started 1024 wide, so 800 shows that the image took the new size on both
        // paths.
        EXPECT_EQ(h.state->decoded_image->width(), 800);
    }
}

// Calls the completion directly on a bare state, without a loop. A mismatch must still release the
// held frames and end the holding back, but the resize in flight is not answered by another's
// completion: its reply and its waiting flag stay for its own completion or the timer.
TEST(SessionResize, ACompletionOfAnotherGenerationLeavesTheReplyToTheTimer) {
    tolvarin::testing::LogCapture log;
    ResizeState r;
    asio::io_context io;
    auto [tx, rx] = CommandReply::make(io.get_executor());
    r.inflight = InflightResize{3, std::move(tx), 800, 600};
    r.awaiting_reactivation = true;
    r.suppress = true;
    r.deferred_svc = {Bytes{1}, Bytes{2}};
    auto other = on_reactivation_complete(r, 2);
    EXPECT_NE(log.line_with("rdp on_reactivation_complete: generation mismatch (got 2, inflight "
                            "3); leaving inflight reply pending"),
              "");
    // The frames are handed to the caller, which has to send them on.
    EXPECT_EQ(other.deferred_svc, (std::vector<Bytes>{{1}, {2}}));
    EXPECT_FALSE(rx.settled());
    EXPECT_TRUE(r.awaiting_reactivation);
    EXPECT_FALSE(r.suppress);
    auto own = on_reactivation_complete(r, 3);
    // The first call already gave the frames away, so the matching one returns none and nothing is
    // sent twice.
    EXPECT_TRUE(own.deferred_svc.empty());
    EXPECT_FALSE(r.awaiting_reactivation);
    EXPECT_EQ(answer(rx), "ok");
}

TEST(SessionResize, WithoutAReactivationTheTimerAnswersAndReleasesWhatWasHeld) {
    tolvarin::testing::LogCapture log;
    ResizeHarness h;
    h.state->resize.timings.reactivation = 200ms;
    std::optional<Reply> a, b;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        co_await s.open_display_control();
        a = s.resize(800, 600);
        {
            auto done = [&] { return s.layouts().size() == 1; };
            EXPECT_TRUE(co_await s.until(done));
        }
        co_await s.drive_request(5);
        // Put straight into the queue of paused requests, as if the server had asked during the
        // resize.
        s.uploads.gate->paused_requests->push(upload_request(41));
        // Waits behind the first request. When that one times out, this one gets the same error
        // and is not sent, so no "L900" shows in the order below.
        b = s.resize(900, 600);
        {
            auto done = [&] { return a->settled(); };
            EXPECT_TRUE(co_await s.until(done));
        }
    }));
    EXPECT_EQ(answer(*a), "server did not reactivate within timeout");
    EXPECT_EQ(answer(*b), "server did not reactivate within timeout");
    EXPECT_EQ(h.order(), (std::vector<std::string>{"L800", "D5"}));
    EXPECT_EQ(h.started, (std::vector<std::uint32_t>{41}));
    EXPECT_FALSE(h.uploads.gate->paused->load());
    EXPECT_NE(log.line_with("rdp resize reactivation timeout: server did not issue "
                            "DeactivateAll/ResetGraphics within 200ms; releasing suppress"),
              "");
    // Read from fresh timings, since this test and the harness both replace the value in the
    // session.
    EXPECT_EQ(rdp::duration_text(ResizeTimings{}.reactivation), "15s");
}

TEST(SessionResize, WithoutDisplayControlTheTwentiethRetryAbandonsTheRequest) {
    tolvarin::testing::LogCapture log;
    ResizeHarness h;
    std::optional<Reply> a;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        // The script never opens the channel, so each retry finds nothing to send on and the count
        // runs to its end.
        a = s.resize(800, 600);
        {
            auto done = [&] { return a->settled(); };
            EXPECT_TRUE(co_await s.until(done));
        }
    }));
    EXPECT_EQ(answer(*a), "resize abandoned: Display Control DVC never became ready");
    // Logged once for the whole request, not once per retry.
    EXPECT_EQ(log.count("rdp resize abandoned after"), 1u);
    EXPECT_NE(log.line_with("rdp resize abandoned after 20 retries (DVC never became ready). "
                            "Server may not support runtime resolution changes."),
              "");
    // Giving up must leave no timer armed, or a retry would run for a request already answered.
    EXPECT_FALSE(h.state->resize.retry_armed);
}

TEST(SessionResize, ALateChannelSendsTheDeferredLayout) {
    ResizeHarness h;
    // Twenty retries at this pace take about a second, which leaves room to open the channel after
    // the second one and before the request is abandoned.
    h.state->resize.timings.retry = 50ms;
    std::optional<Reply> a;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        a = s.resize(800, 600);
        {
            // Shows that the request really was deferred before the channel opens. The layout then
            // goes out without a further request from the script.
            auto done = [&] { return s.state->resize.retries >= 2; };
            EXPECT_TRUE(co_await s.until(done));
        }
        co_await s.open_display_control();
        {
            auto done = [&] { return s.layouts().size() == 1; };
            EXPECT_TRUE(co_await s.until(done));
        }
    }));
    EXPECT_EQ(answer(*a), "session shutdown");
    EXPECT_EQ(h.layouts()[0].width, 800u);
}

TEST(SessionResize, TheLayoutWaitsForTheUploadsThenAQuietSpellOrAQueuedUpload) {
    for (const bool upload_request_arrives : {false, true}) {
        SCOPED_TRACE(upload_request_arrives ? "an upload request ends the idle wait"
                                            : "the idle timer ends it");
        ResizeHarness h;
        // The timer must not be what ends the wait in the upload case: at 10 s it lies well beyond
        // the 5 s checked below. In the other case 50 ms is the lower bound that is measured.
        h.state->resize.timings.idle = upload_request_arrives ? 10s : 50ms;
        auto events = core::make_channel<ClipboardEvent>(4);
        h.clip_events = &events.second;
        std::optional<Reply> a;
        Clock::time_point ended{}, sent{};
        ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
            auto& gate = *s.uploads.gate;
            co_await s.open_display_control();
            gate.tracker->begin();
            a = s.resize(800, 600);
            {
                auto done = [&] { return s.state->resize.flush_wait; };
                EXPECT_TRUE(co_await s.until(done));
            }
            EXPECT_TRUE(gate.paused->load());
            EXPECT_TRUE(events.first.try_send(ClipboardEvent{}));
            // Gives the loop time to take the event, so that finding it still queued means it was
            // left there on purpose.
            co_await s.pause(30ms);
            EXPECT_EQ(events.second.queued(), 1u) << "clipboard events wait during a resize";
            EXPECT_TRUE(s.layouts().empty());
            // Read before the upload ends, and `sent` after the layout is seen, so the measured
            // span contains the whole idle wait. Delays in polling can lengthen it but not shorten
            // it below 50 ms.
            ended = Clock::now();
            gate.tracker->end();
            {
                // The request must be in its idle wait before the upload request below arrives, or
                // that wait would not be what it interrupts.
                auto done = [&] { return s.state->resize.idle_wait; };
                EXPECT_TRUE(co_await s.until(done));
            }
            EXPECT_EQ(events.second.queued(), 0u) << "taken by the flush before the layout";
            if (upload_request_arrives) {
                // Queued before the notification, so the request is already there when the wait
                // wakes up.
                gate.paused_requests->push(upload_request(9));
                gate.upload_notification->notify_waiters();
            }
            {
                auto done = [&] { return !s.layouts().empty(); };
                EXPECT_TRUE(co_await s.until(done));
            }
            sent = Clock::now();
            reset_to(s, 800, 600);
            {
                auto done = [&] { return a->settled(); };
                EXPECT_TRUE(co_await s.until(done));
            }
        }));
        EXPECT_EQ(answer(*a), "ok");
        const auto waited = sent - ended;
        if (upload_request_arrives) {
            EXPECT_LT(waited, 5s);
            // The request that cut the wait short isn't lost: it stays paused through the resize
            // and is started when the resize is over.
            EXPECT_EQ(h.started, (std::vector<std::uint32_t>{9}));
        } else {
            EXPECT_GE(waited, 50ms);
        }
        EXPECT_FALSE(h.uploads.gate->paused->load());
    }
}

// A resize that ends without a send still lets the server's file requests have their answers.
TEST(SessionResize, HeldBackDriveAnswersReachTheServerAfterAnAbandonedResize) {
    ResizeHarness h;
    std::optional<Reply> a, b;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        co_await s.open_display_control();
        // Keeps the first request in its flush wait, a phase in which drive answers are already
        // held back although no layout has been sent.
        s.uploads.gate->tracker->begin();
        a = s.resize(800, 600);
        {
            auto done = [&] { return s.state->resize.flush_wait; };
            EXPECT_TRUE(co_await s.until(done));
        }
        co_await s.drive_request(7);
        co_await s.drive_request(8);
        co_await s.close_display_control();
        co_await s.pause(10ms);
        // Replaces the first request, which ends without a send. The hold passes on to this one
        // and lasts until its retries run out, so the two answers leave when it is abandoned.
        b = s.resize(900, 600);  // the channel has gone: deferred, still holding back
        {
            auto done = [&] { return b->settled(); };
            EXPECT_TRUE(co_await s.until(done));
        }
    }));
    EXPECT_EQ(answer(*a), "resize superseded by newer request");
    EXPECT_EQ(answer(*b), "resize abandoned: Display Control DVC never became ready");
    EXPECT_EQ(h.order(), (std::vector<std::string>{"D7", "D8"}));
    EXPECT_FALSE(h.state->resize.suppress);
}

// Upload requests that came while a flush wait paused uploads start when a newer request ends
// that wait without a send.
TEST(SessionResize, APausedUploadStartsAfterASupersededFlushWait) {
    ResizeHarness h;
    // Keeps the second request deferred throughout, so the uploads can't have been started by its
    // being abandoned.
    h.state->resize.timings.retry = 10s;
    std::optional<Reply> a, b;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        auto& gate = *s.uploads.gate;
        co_await s.open_display_control();
        gate.tracker->begin();
        a = s.resize(800, 600);
        {
            auto done = [&] { return s.state->resize.flush_wait; };
            EXPECT_TRUE(co_await s.until(done));
        }
        // Stream 3 before stream 1, so that the check below can tell order of arrival from order
        // of number.
        gate.paused_requests->push(upload_request(3));
        gate.paused_requests->push(upload_request(1));
        co_await s.close_display_control();
        co_await s.pause(10ms);
        b = s.resize(900, 600);
        {
            auto done = [&] { return a->settled(); };
            EXPECT_TRUE(co_await s.until(done));
        }
        // Checked inside the script, with the second request still pending: the stop also releases
        // what is held and would hide a release that came too late.
        EXPECT_EQ(s.started, (std::vector<std::uint32_t>{3, 1}));
        EXPECT_FALSE(gate.paused->load());
    }));
    EXPECT_EQ(answer(*a), "resize superseded by newer request");
    EXPECT_EQ(answer(*b), "session shutdown");
}

TEST(SessionResize, FramesThroughTheDeferringSendCountTowardTheCap) {
    tolvarin::testing::LogCapture log;
    ResizeHarness h;
    std::optional<Reply> a;
    ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
        co_await s.open_display_control();
        a = s.resize(800, 600);
        {
            auto done = [&] { return s.state->resize.suppress; };
            EXPECT_TRUE(co_await s.until(done));
        }
        // As the loop's drive steps send their messages.
        EXPECT_TRUE(send_svc_or_defer(*s.state, Bytes{}));
        EXPECT_TRUE(s.state->resize.deferred_svc.empty()) << "an empty frame is not held";
        // 33 MiB is under the cap and two such frames are over it: their sum of 66 MiB is the
        // figure in the log line.
        Bytes big(33u << 20, 0xAB);
        // The two frames are alike but for the last byte, which tells them apart in the order
        // check.
        big.back() = 1;
        EXPECT_TRUE(send_svc_or_defer(*s.state, big));
        EXPECT_EQ(s.state->resize.deferred_bytes, big.size());
        EXPECT_FALSE(a->settled());
        big.back() = 2;
        EXPECT_TRUE(send_svc_or_defer(*s.state, std::move(big)));
        // There is no suspension between the call and this check, so the overflow is settled
        // within the send itself and not by a later turn of the loop.
        EXPECT_TRUE(a->settled());
        EXPECT_TRUE(send_svc_or_defer(*s.state, Bytes{3}));  // no resize: straight out
    }));
    EXPECT_EQ(answer(*a), "deferred_bytes overflow safety cap");
    // Both held frames went out, in order, before the frame sent after the resize.
    const auto& sent = h.written();
    // Finds the small frame and looks back from it, since the channel's opening and the layout
    // have put other frames in front.
    const auto after = std::find(sent.begin(), sent.end(), Bytes{3});
    ASSERT_NE(after, sent.end());
    // Guards the two steps back below.
    ASSERT_GE(after - sent.begin(), 2);
    EXPECT_EQ((after - 2)->back(), 1);
    EXPECT_EQ((after - 1)->back(), 2);
    EXPECT_NE(log.line_with("deferred SVC bytes exceeded cap (66 MB)"), "");
}

TEST(SessionResize, AStopInAnyPhaseAnswersSessionShutdownAndReleasesWhatWasHeld) {
    struct Row {
        const char* phase;
        std::function<asio::awaitable<void>(ResizeHarness&)> enter;
        std::function<bool(const ResizeState&)> reached;
    };
    // For each phase: how to get there, and the flag that shows the loop has arrived. The idle
    // wait takes two steps, so its row stops at the flush wait and the script below goes on from
    // there.
    const Row rows[] = {
        {"deferred", [](ResizeHarness&) -> asio::awaitable<void> { co_return; },
         [](const ResizeState& r) { return r.retry_armed; }},
        {"flush wait",
         [](ResizeHarness& h) -> asio::awaitable<void> {
             co_await h.open_display_control();
             h.uploads.gate->tracker->begin();
         },
         [](const ResizeState& r) { return r.flush_wait; }},
        {"idle wait",
         [](ResizeHarness& h) -> asio::awaitable<void> {
             // Long enough that the idle wait is still running when the stop comes.
             h.state->resize.timings.idle = 10s;
             co_await h.open_display_control();
             // After begin, end and begin again one upload is still running, so the request first
             // enters the flush wait.
             h.uploads.gate->tracker->begin();
             h.uploads.gate->tracker->end();
             h.uploads.gate->tracker->begin();
         },
         [](const ResizeState& r) { return r.flush_wait; }},
        {"awaiting reactivation",
         [](ResizeHarness& h) -> asio::awaitable<void> { co_await h.open_display_control(); },
         [](const ResizeState& r) { return r.awaiting_reactivation; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.phase);
        ResizeHarness h;
        h.state->resize.timings.retry = 10s;
        std::optional<Reply> a;
        ASSERT_TRUE(h.run([&](ResizeHarness& s) -> asio::awaitable<void> {
            co_await row.enter(s);
            a = s.resize(800, 600);
            {
                auto done = [&] { return row.reached(s.state->resize); };
                EXPECT_TRUE(co_await s.until(done));
            }
            // Ending the upload that still runs moves the request from the flush wait into the
            // idle wait.
            if (std::string(row.phase) == "idle wait") {
                s.uploads.gate->tracker->end();
                {
                    auto done = [&] { return s.state->resize.idle_wait; };
                    EXPECT_TRUE(co_await s.until(done));
                }
            }
            // A deferred request that has found no channel holds nothing back, so there would be
            // no held frame to wait for. In the phases that do hold back, the answer must be in
            // `deferred_svc` before the script ends, or the stop would have nothing to release.
            if (s.state->resize.suppress) {
                co_await s.drive_request(4);
                {
                    auto done = [&] { return !s.state->resize.deferred_svc.empty(); };
                    EXPECT_TRUE(co_await s.until(done));
                }
            }
        }));
        EXPECT_EQ(answer(*a), "session shutdown");
        EXPECT_FALSE(h.uploads.gate->paused->load());
        const auto order = h.order();
        if (h.state->resize.suppress) ADD_FAILURE() << "still suppressing";
        // Empty for a phase that held nothing back. While awaiting reactivation, "L800" comes
        // first, so the check is on the last entry: the held answer came out after whatever was
        // sent before.
        if (!order.empty()) {
            EXPECT_EQ(order.back(), "D4");
        }
    }
}

}  // namespace
}  // namespace tolvarin::rdp::session
