// The session main loop and its biased select.
//
// Asio's operators that race operations cancel the losers, and a receive that loses the race
// after it has taken a value drops that value. So the loop never races receives: each
// iteration first polls the 13 sources in their order without waiting (try-receive, ready
// flags, timer deadlines) and takes the first that has something; only when none has does it
// wait, and every wait it races takes nothing away (a wake-up token, readiness of the commands
// and of the oldest decode, a timer) except the two sources that have no such wait: the stop
// signal (whose value is empty; the wait remembers that it fired) and the PDU channel (the
// wait keeps the frame it received for the next poll, so it is never lost).
// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/loop.hpp"

#include "rdp/session/clipboard_handler.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "rdp/session/desktop_size.hpp"
#include "rdp/session/drives.hpp"
#include "rdp/session/frame.hpp"
#include "rdp/session/input.hpp"
#include "rdp/session/output_handler.hpp"
#include "rdp/session/reactivation.hpp"
#include "rdp/session/resize.hpp"

namespace tolvarin::rdp::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Result = std::expected<void, RdpSessionError>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t YIELD_EVERY = 8;

// The read errors by which the peer closed the connection, by the name records give them.
std::optional<std::string_view> remote_close_kind(const tessel::stream::IoError& error) {
    using tessel::stream::IoKind;
    if (error.kind() == IoKind::UnexpectedEof) return "UnexpectedEof";
    if (error.kind() != IoKind::Os) return std::nullopt;
    const std::error_code& code = error.code();
    if (code == std::errc::connection_reset) return "ConnectionReset";
    if (code == std::errc::connection_aborted) return "ConnectionAborted";
    if (code == std::errc::broken_pipe) return "BrokenPipe";
    if (code == std::error_code(boost::system::error_code(asio::error::eof)) ||
        code == std::error_code(boost::system::error_code(asio::ssl::error::stream_truncated)))
        return "UnexpectedEof";
    return std::nullopt;
}

// The stage work for each kind of frame. Made outside the coroutines: GCC 12 corrupts a
// lambda's init-captures when the lambda is made inside one.
StageWork x224_work(tessel::async::SharedBytes bytes) {
    return [bytes = std::move(bytes)](tessel::session::ActiveStage& stage,
                                      tessel::session::DecodedImage& image) {
        return stage.process(image, tessel::session::FrameAction::X224, bytes.span());
    };
}

StageWork fast_path_work(std::vector<std::uint8_t> bytes) {
    return [bytes = std::move(bytes)](tessel::session::ActiveStage& stage,
                                      tessel::session::DecodedImage& image) {
        return stage.process(image, tessel::session::FrameAction::FastPath, bytes);
    };
}

StageWork update_work(tessel::pdu::fast_path::UpdateCode code, std::vector<std::uint8_t> data) {
    return [code, data = std::move(data)](tessel::session::ActiveStage& stage,
                                          tessel::session::DecodedImage& image) {
        return stage.process_fast_path_update(image, code, data);
    };
}

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> wait_until(Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

class Loop final : public LoopIo {
  public:
    Loop(SessionState& state, LoopInputs& inputs, const asio::any_io_executor& ex)
        : state_(state),
          in_(inputs),
          waker_(state.waker ? state.waker : std::make_shared<LoopWaker>(ex)) {
        const auto poke = [w = waker_] { w->notify(); };
        in_.graphics_frames.set_notify(poke);
        in_.graphics_events.set_notify(poke);
        if (in_.cleanup_unmounts) in_.cleanup_unmounts->set_notify(poke);
        if (in_.clipboard_events) in_.clipboard_events->set_notify(poke);
        if (in_.uploads.gate || in_.uploads.start_uploads) state_.uploads = in_.uploads;
    }
    ~Loop() override {
        in_.graphics_frames.set_notify({});
        in_.graphics_events.set_notify({});
        if (in_.cleanup_unmounts) in_.cleanup_unmounts->set_notify({});
        if (in_.clipboard_events) in_.clipboard_events->set_notify({});
    }

    asio::awaitable<Result> run();

    asio::awaitable<ReactivationWait> next_frame(Clock::time_point deadline) override;
    bool write(std::vector<std::uint8_t> bytes) override {
        return in_.writes.push(std::move(bytes));
    }
    void emit_desktop_size(std::uint16_t width, std::uint16_t height) override {
        if (state_.app) emit_desktop_size_or_warn(*state_.app, id(), width, height);
    }
    void replay(std::vector<tessel::async::Pdu> frames) override {
        for (auto& frame : frames) replay_.push_back(std::move(frame));
    }
    asio::awaitable<Result> drain_decodes() override {
        auto drained = co_await drain_pending_decodes(view());
        if (!drained) co_return drained;
        co_return flush_decoded_tiles(view(), BatchSource::DecodeDrain);
    }
    [[nodiscard]] SessionView view() {
        return SessionView{state_, in_.writes, in_.frame_channel, in_.pointer_channel};
    }

  private:
    // What one poll did: nothing was ready, an event was handled, or the loop ends.
    struct Step {
        bool handled = false;
        bool counted = false;  // a server frame went to the ActiveStage or a decode job
        std::optional<Result> end;
    };
    static Step handled(bool counted = false) { return Step{true, counted, std::nullopt}; }
    static Step ended(Result r) { return Step{true, false, std::move(r)}; }

    [[nodiscard]] const std::string& id() const { return *state_.session_id; }
    [[nodiscard]] bool stop_ready() const { return stop_fired_ || in_.stop.settled(); }

    asio::awaitable<Step> poll();
    asio::awaitable<void> wait_any();
    asio::awaitable<void> wait_stop();
    asio::awaitable<void> wait_pdu();
    [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;

    asio::awaitable<Result> stop_path(bool signalled);
    asio::awaitable<Step> dispatch(SessionCommand command);
    Step after_outputs(std::expected<OutputVerdict, RdpSessionError> r);
    asio::awaitable<Step> server_frame(std::optional<PduResult> message);
    // One frame for the ActiveStage; false when the loop must end (`end` says how).
    asio::awaitable<bool> to_stage(StageWork work, std::string_view what,
                                   std::optional<Result>& end);
    std::optional<std::optional<PduResult>> take_pdu();
    asio::awaitable<void> wait_resize_signal();
    // What handling one clipboard event came to: a warning to write, or the loop's end.
    struct ClipboardOutcome {
        std::optional<RdpSessionError> warning;
        std::optional<Result> end;
    };
    asio::awaitable<ClipboardOutcome> handle_clipboard_event(ClipboardEvent event);
    // The queued clipboard events handled before a resize's idle wait; the loop's end if a
    // write to the server failed.
    asio::awaitable<std::optional<Result>> pre_resize_flush();

    SessionState& state_;
    LoopInputs& in_;
    std::shared_ptr<LoopWaker> waker_;
    bool stop_fired_ = false;
    // Frames handed back by a reactivation: taken before the channel's.
    std::deque<tessel::async::Pdu> replay_;
    // A result the PDU wait took off the channel; an inner none is the channel's end.
    std::optional<std::optional<PduResult>> pdu_;
    // The server said it ends the session, or we asked it to: its closing is the normal end.
    bool end_expected_ = false;
};

asio::awaitable<Result> Loop::run() {
    state_.frame_counter = 0;
    for (;;) {
        // A poke from here on wakes the wait below, even one that comes during the poll.
        waker_->clear();
        Step step = co_await poll();
        if (step.end) co_return std::move(*step.end);
        if (!step.handled) {
            co_await wait_any();
            continue;
        }
        if (step.counted && ++state_.frame_counter % YIELD_EVERY == 0)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

std::optional<std::optional<PduResult>> Loop::take_pdu() {
    if (!replay_.empty()) {
        auto frame = std::move(replay_.front());
        replay_.pop_front();
        return std::optional<PduResult>(std::move(frame));
    }
    if (pdu_) return std::exchange(pdu_, std::nullopt);
    if (auto r = in_.pdus.try_recv()) return std::optional<PduResult>(std::move(*r));
    return std::nullopt;
}

asio::awaitable<Loop::Step> Loop::poll() {
    // 0: the stop signal.
    if (stop_ready()) co_return ended(co_await stop_path(true));
    // 1: commands.
    if (in_.commands.ready()) {
        if (!state_.active_stage)
            co_return ended(std::unexpected(RdpSessionError::stage_unavailable()));
        if (!state_.decoded_image)
            co_return ended(std::unexpected(RdpSessionError::image_unavailable()));
        auto polled = in_.commands.try_recv();
        if (polled.command) co_return co_await dispatch(std::move(*polled.command));
        if (polled.closed) co_return ended(co_await stop_path(false));
    }
    // 2: the oldest decode job.
    if (!state_.decode_queue.empty() && state_.decode_queue.front().finished()) {
        if (auto r = deliver_front_decode(view()); !r) co_return ended(std::unexpected(r.error()));
        co_return handled();
    }
    const auto now = Clock::now();
    // 2b: decode tiles whose frame interval is over.
    if (auto due = decoded_tiles_due(state_); due && now >= *due) {
        if (auto r = flush_decoded_tiles(view(), BatchSource::DecodeLoopBranch); !r)
            co_return ended(std::unexpected(r.error()));
        co_return handled();
    }
    // 3 to 7: the resize timers and waits.
    auto& resize = state_.resize;
    if (resize.retry_armed && now >= resize.retry_at) {
        if (!state_.active_stage)
            co_return ended(std::unexpected(RdpSessionError::stage_unavailable()));
        if (auto r = resize_retry_fired(state_); !r) co_return ended(std::move(r));
        co_return handled();
    }
    if (resize.flush_wait && resize.upload_tracker && resize.upload_tracker->active() == 0) {
        auto flush = pre_resize_flush();
        if (auto end = co_await std::move(flush)) co_return ended(std::move(*end));
        resize_flush_done(state_);
        co_return handled();
    }
    if (resize.idle_wait && (idle_notified(resize) || now >= resize.idle_at)) {
        if (auto r = resize_idle_done(state_); !r) co_return ended(std::move(r));
        co_return handled();
    }
    if (resize.awaiting_reactivation && now >= resize.reactivation_at) {
        resize_reactivation_timed_out(state_);
        co_return handled();
    }
    // 8: clean-up unmounts of drives accepted after their mount command gave up.
    if (in_.cleanup_unmounts && in_.drives) {
        if (auto device = in_.cleanup_unmounts->try_recv()) {
            drive_cleanup_unmount(state_, *in_.drives, *device);
            co_return handled();
        }
    }
    // 9: clipboard events, held while a resize suppresses them.
    if (in_.clipboard_events && !resize.suppress) {
        if (auto event = in_.clipboard_events->try_recv()) {
            auto handling = handle_clipboard_event(std::move(*event));
            auto outcome = co_await std::move(handling);
            if (outcome.end) co_return ended(std::move(*outcome.end));
            if (outcome.warning)
                TLOG_WARN(SESSION_TARGET, "Failed to handle clipboard event: {}, id: {}",
                          outcome.warning->to_string(), id());
            co_return handled();
        }
    }
    // 10: graphics-pipeline batches inside the acknowledgement window.
    if (egfx_window_open(state_.counters)) {
        if (auto batch = in_.graphics_frames.try_recv()) {
            if (auto r = deliver_egfx_batch(view(), std::move(*batch)); !r)
                co_return ended(std::unexpected(r.error()));
            co_return handled();
        }
    }
    // 11: ResetGraphics.
    if (auto notice = in_.graphics_events.try_recv()) {
        if (auto r = handle_reset_graphics(state_, *notice); !r)
            co_return ended(std::unexpected(r.error()));
        co_return handled();
    }
    // 12: server frames.
    if (auto message = take_pdu()) co_return co_await server_frame(std::move(*message));
    co_return Step{};
}

std::optional<Clock::time_point> Loop::next_deadline() const {
    const auto& r = state_.resize;
    std::optional<Clock::time_point> at;
    const auto consider = [&](bool on, Clock::time_point t) {
        if (on && (!at || t < *at)) at = t;
    };
    consider(r.retry_armed, r.retry_at);
    consider(r.idle_wait, r.idle_at);
    consider(r.awaiting_reactivation, r.reactivation_at);
    if (auto due = decoded_tiles_due(state_)) consider(true, *due);
    return at;
}

asio::awaitable<void> Loop::wait_stop() {
    if (stop_fired_) co_return;
    (void)co_await in_.stop.receive();
    // Its value is empty: what counts is that it fired (or its sender went away).
    if (in_.stop.settled()) stop_fired_ = true;
}

asio::awaitable<void> Loop::wait_pdu() {
    if (pdu_) co_return;
    auto result = co_await in_.pdus.recv();
    if (result) {
        pdu_ = std::move(result);
        co_return;
    }
    // None is the channel's end unless the wait was given up.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) pdu_ = std::optional<PduResult>{};
}

asio::awaitable<void> Loop::wait_any() {
    auto decode = [this]() -> asio::awaitable<void> {
        if (state_.decode_queue.empty()) co_return co_await wait_forever();
        // Only the finish: branch 2 takes the result on the next poll.
        co_await state_.decode_queue.front().wait_finished();
    };
    auto timer = [this]() -> asio::awaitable<void> {
        auto at = next_deadline();
        if (!at) co_return co_await wait_forever();
        co_await wait_until(*at);
    };
    auto poked = [this]() -> asio::awaitable<void> { (void)co_await waker_->wait(); };
    (void)co_await (poked() || wait_stop() || in_.commands.wait_ready() || decode() || wait_pdu() ||
                    timer() || wait_resize_signal());
}

// The two resize waits that are not timers: the flush wait's end (no upload left) and the idle
// wait's upload notification. Each takes nothing: the next poll acts on it.
asio::awaitable<void> Loop::wait_resize_signal() {
    const auto& r = state_.resize;
    if (r.flush_wait && r.upload_tracker) {
        const auto tracker = r.upload_tracker;  // kept across the wait
        for (;;) {
            const auto seen = tracker->progress().notified_count();
            if (tracker->active() == 0) co_return;
            co_await tracker->progress().wait_after(seen);
        }
    }
    if (r.idle_wait && r.idle_notify) {
        const auto notify = r.idle_notify;
        co_return co_await notify->wait_after(r.idle_seen);
    }
    co_await wait_forever();
}

// One clipboard event as its branch handles it. A failure of the handler is a warning for the
// caller to write (the loop goes on); a failed write to the server ends the loop.
asio::awaitable<Loop::ClipboardOutcome> Loop::handle_clipboard_event(ClipboardEvent event) {
    if (!state_.active_stage)
        co_return ClipboardOutcome{RdpSessionError::stage_unavailable(), std::nullopt};
    auto context = in_.clipboard ? in_.clipboard->context : nullptr;
    auto handling =
        clipboard_handler(std::move(event), state_.active_stage->static_channels(), context);
    auto frames = co_await std::move(handling);
    if (!frames) co_return ClipboardOutcome{std::move(frames.error()), std::nullopt};
    if (!frames->empty()) {
        if (auto r = write_frame(in_.writes, std::move(*frames)); !r)
            co_return ClipboardOutcome{std::nullopt, Result(std::move(r))};
    }
    if (in_.clipboard) in_.clipboard->clipboard_progress->notify_waiters();
    co_return ClipboardOutcome{};
}

// Before the idle wait: the clipboard events already queued are handled now, as their branch
// would (which a resize holds back), so that the layout follows them.
asio::awaitable<std::optional<Result>> Loop::pre_resize_flush() {
    if (!in_.clipboard_events) co_return std::nullopt;
    while (auto event = in_.clipboard_events->try_recv()) {
        auto handling = handle_clipboard_event(std::move(*event));
        auto outcome = co_await std::move(handling);
        if (outcome.end) co_return std::move(outcome.end);
        if (outcome.warning)
            TLOG_WARN(SESSION_TARGET, "Pre-resize flush error: {}, id: {}",
                      outcome.warning->to_string(), id());
    }
    co_return std::nullopt;
}

asio::awaitable<ReactivationWait> Loop::next_frame(Clock::time_point deadline) {
    for (;;) {
        if (stop_ready()) co_return ReactivationWait{WaitStopped{}};
        if (auto message = take_pdu()) {
            if (!*message) co_return ReactivationWait{WaitClosed{}};
            co_return ReactivationWait{std::move(**message)};
        }
        if (Clock::now() >= deadline) co_return ReactivationWait{WaitTimedOut{}};
        (void)co_await (wait_stop() || wait_pdu() || wait_until(deadline));
    }
}

asio::awaitable<Result> Loop::stop_path(bool signalled) {
    if (signalled) {
        TLOG_INFO(SESSION_TARGET, "rdp received shutdown signal, id: {}", id());
        // What a resize held back still goes out, ahead of the shutdown request.
        fail_resize(state_, RESIZE_SHUTDOWN);
    }
    (void)co_await drain_pending_decodes(view());
    (void)flush_decoded_tiles(view(), BatchSource::DecodeDrain);
    if (!state_.active_stage) co_return std::unexpected(RdpSessionError::stage_unavailable());
    auto outputs = state_.active_stage->encode_shutdown_request();
    if (!outputs)
        co_return std::unexpected(RdpSessionError::caused(
            RdpSessionError::Kind::Protocol, "rdp shutdown",
            core::ErrorSource(std::string(outputs.error().to_string_alternate()))));
    for (auto& output : *outputs) {
        auto* frame = std::get_if<tessel::session::stage_output::ResponseFrame>(&output);
        if (!frame) continue;
        if (auto r = write_frame(in_.writes, std::move(frame->bytes)); !r) co_return r;
    }
    end_expected_ = true;
    co_return Result{};
}

Loop::Step Loop::after_outputs(std::expected<OutputVerdict, RdpSessionError> r) {
    if (!r) return ended(std::unexpected(std::move(r).error()));
    // A reactivation inside the handler may have ended the resize since the cap was passed.
    if (r->fail_pending_resize && state_.resize.deferred_bytes > DEFERRED_BYTES_CAP)
        fail_resize(state_, RESIZE_DEFERRED_CAP);
    if (r->kind == OutputVerdict::Kind::End) {
        end_expected_ = true;
        return ended(Result{});
    }
    return handled();
}

asio::awaitable<Loop::Step> Loop::dispatch(SessionCommand command) {
    if (auto* input = std::get_if<SessionCommand::Input>(&command.message))
        co_return after_outputs(co_await process_input(view(), std::move(input->operations)));
    if (std::holds_alternative<SessionCommand::ReleaseInputs>(command.message))
        co_return after_outputs(co_await process_release_inputs(view()));
    if (auto* resize = std::get_if<SessionCommand::Resize>(&command.message)) {
        if (auto r = resize_command(state_, std::move(*resize)); !r) co_return ended(std::move(r));
        co_return handled();
    }
    // Only a failed write of their messages ends the loop; every other outcome is the reply's.
    if (auto* mount = std::get_if<SessionCommand::DriveMount>(&command.message)) {
        if (!in_.drives) {
            (void)mount->reply.send(std::unexpected(drive::DriveError::no_processor()));
        } else if (auto r = drive_mount(state_, *in_.drives, std::move(*mount)); !r) {
            co_return ended(std::move(r));
        }
    } else if (auto* unmount = std::get_if<SessionCommand::DriveUnmount>(&command.message)) {
        if (!in_.drives) {
            (void)unmount->reply.send(std::unexpected(RdpSessionError::from(
                RdpSessionError::Kind::Drive, drive::DriveError::no_processor())));
        } else if (auto r = drive_unmount(state_, *in_.drives, std::move(*unmount)); !r) {
            co_return ended(std::move(r));
        }
    }
    co_return handled();
}

asio::awaitable<bool> Loop::to_stage(StageWork work, std::string_view what,
                                     std::optional<Result>& end) {
    auto r = co_await process_blocking(view(), std::move(work));
    if (!r) {
        // A failed reactivation leaves the server mid-activation: nothing can follow.
        if (!state_.active_stage || state_.reactivation_failed) {
            end = std::unexpected(std::move(r).error());
            co_return false;
        }
        TLOG_WARN(SESSION_TARGET, "PDU process error (skipping frame), id: {}, {}, err: {}", id(),
                  what, r.error().to_string());
        co_return true;
    }
    auto step = after_outputs(std::move(r));
    if (step.end) {
        end = std::move(step.end);
        co_return false;
    }
    co_return true;
}

asio::awaitable<Loop::Step> Loop::server_frame(std::optional<PduResult> message) {
    if (!message)
        co_return ended(std::unexpected(
            RdpSessionError::make(RdpSessionError::Kind::Closed, "IO actor closed unexpectedly")));
    if (!*message) {
        const auto& error = message->error();
        if (auto kind = remote_close_kind(error)) {
            TLOG_INFO(SESSION_TARGET, "session ended by remote, id: {}, kind: {}, msg: {}", id(),
                      *kind, error.to_string());
            if (end_expected_) co_return ended(Result{});
            co_return ended(
                std::unexpected(RdpSessionError::connection_lost(*kind, core::ErrorSource(error))));
        }
        co_return ended(std::unexpected(
            RdpSessionError::caused(RdpSessionError::Kind::Read, "read pdu",
                                    core::ErrorSource(std::string(error.to_string_alternate())))));
    }
    tessel::async::Pdu pdu = std::move(**message);
    std::optional<Result> end;
    if (pdu.kind == tessel::pdu::FrameKind::X224) {
        if (!co_await to_stage(x224_work(pdu.bytes), "action: X224", end)) co_return ended(*end);
        co_return handled(true);
    }
    bool counted = false;
    auto items = state_.interceptor.intercept(pdu.bytes.span(), state_.buffer_pool);
    for (auto& item : items) {
        if (auto* job = std::get_if<DecodeJob>(&item)) {
            if (auto r = co_await submit_decode_job(view(), std::move(*job)); !r)
                co_return ended(std::move(r));
            counted = true;
        } else if (auto* frame = std::get_if<SynthesizedFrame>(&item)) {
            const auto what = fmt::format("update_code: {}", update_code_name(frame->code));
            if (!co_await to_stage(fast_path_work(std::move(frame->bytes)), what, end))
                co_return ended(*end);
            counted = true;
        } else if (auto* update = std::get_if<CompleteUpdate>(&item)) {
            const auto what = fmt::format("update_code: {}", update_code_name(update->code));
            if (!co_await to_stage(update_work(update->code, std::move(update->data)), what, end))
                co_return ended(*end);
            counted = true;
        } else if (auto* failed = std::get_if<InterceptDecodeError>(&item)) {
            TLOG_WARN(SESSION_TARGET, "Intercept decode error (skipping frame), id: {}, err: {}",
                      id(), failed->error.to_string());
        } else if (auto* unsent = std::get_if<InterceptSynthesizeError>(&item)) {
            TLOG_WARN(SESSION_TARGET,
                      "synthesize_single_frame failed (skipping), id: {}, update_code: {}, err: {}",
                      id(), update_code_name(unsent->code), unsent->error.to_string());
        }
    }
    co_return handled(counted);
}

}  // namespace

asio::awaitable<Result> rdp_session_loop(SessionState& state, LoopInputs inputs) {
    Loop loop(state, inputs, co_await asio::this_coro::executor);
    state.loop_io = &loop;
    state.reactivation_failed = false;
    Result r = co_await loop.run();
    state.loop_io = nullptr;
    co_return r;
}

}  // namespace tolvarin::rdp::session
