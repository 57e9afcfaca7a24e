/*
 * Takes a resize request from its arrival to its answer, as a small state machine kept in
 * `state.resize`. A request is encoded as a monitor layout and then sent, parked until the channel
 * is ready, held while uploads drain, or queued behind a reactivation already awaited.
 * `resize_step` changes the state and returns an outcome; `apply_resize_outcome` does the write
 * and sets the deadline, so the two are called as a pair. The loop later calls the retry, flush,
 * idle or timeout function for the phase that ended. While `suppress` is set, outgoing channel
 * frames pile up in `deferred_svc`, and the paths that end a resize hand them back for replay.
 */
#include "rdp/session/resize.hpp"

#include <limits>
#include <utility>

#include "core/log.hpp"
#include "rdp/duration_text.hpp"
#include "rdp/session/desktop_size.hpp"
#include "rdp/session/output_handler.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/drdynvc_client.hpp"

namespace tolvarin::rdp::session {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = ResizeOutcome::Kind;

// A command that stopped waiting is not an error: the answer is dropped.
void answer(CommandReply::Sender& reply, RdpSessionError error) {
    (void)reply.send(std::unexpected(std::move(error)));
}

void answer(CommandReply::Sender& reply, std::string_view message) {
    answer(reply, RdpSessionError::make(RdpSessionError::Kind::Resize, std::string(message)));
}

// "<step>: <the encoder's error>".
void answer_encode_failed(CommandReply::Sender& reply, std::string step, std::string text) {
    answer(reply, RdpSessionError::caused(RdpSessionError::Kind::Resize, std::move(step),
                                          core::ErrorSource(std::move(text))));
}

void answer_ok(CommandReply::Sender& reply) {
    (void)reply.send(std::expected<void, RdpSessionError>{});
}

// Answers before clearing, because a reply destroyed unanswered only shows its command a closed
// slot. An empty slot is left alone, so callers need no check of their own.
void supersede(std::optional<ResizeRequest>& request) {
    if (request) answer(request->reply, RESIZE_SUPERSEDED);
    request.reset();
}

void supersede(std::optional<CommandReply::Sender>& reply) {
    if (reply) answer(*reply, RESIZE_SUPERSEDED);
    reply.reset();
}

using Encoded = std::expected<std::optional<Bytes>, tessel::session::SessionError>;

// No result until the server has sent its Display Control capabilities: a layout before them
// is not acted on (xrdp drops it), so the request waits for them as for the channel.
Encoded encode(SessionState& state, std::uint16_t width, std::uint16_t height) {
    auto* drdynvc = state.active_stage->static_channels().get<tessel::dvc::DrdynvcClient>();
    auto* control =
        drdynvc ? drdynvc->get<tessel::displaycontrol::DisplayControlClient>() : nullptr;
    // An empty optional means "not yet" and leads to a retry, while an unexpected value is an
    // encoder failure that ends the resize. Callers have to keep the two apart.
    if (!control || !control->ready()) return std::optional<Bytes>{};
    return state.active_stage->encode_monitor_layout(width, height, state.resize.scale_factor);
}

// No running loop and a refused write give the same error, so callers have one failure to handle.
ResizeResult queue_frame(SessionState& state, Bytes frame) {
    if (!state.loop_io || !state.loop_io->write(std::move(frame)))
        return std::unexpected(RdpSessionError::writer_closed());
    return {};
}

void pause_uploads(const UploadSeam& uploads) {
    if (uploads.gate) uploads.gate->paused->store(true);
}

// The bytes still held back: a resize that starts while earlier frames wait keeps counting them.
std::uint64_t held_bytes(const ResizeState& r) {
    std::uint64_t total = 0;
    for (const auto& frame : r.deferred_svc) total += frame.size();
    return total;
}

// The layout goes out now: the request becomes the resize in flight.
Bytes start_inflight(SessionState& state, CommandReply::Sender reply, std::uint16_t width,
                     std::uint16_t height, Bytes frame) {
    auto& r = state.resize;
    pause_uploads(state.uploads);
    r.suppress = true;
    // Recounted instead of zeroed: if frames of 300 and 200 bytes are still held from an earlier
    // wait, the new resize starts at 500 towards the cap.
    r.deferred_bytes = held_bytes(r);
    r.retry_armed = false;
    r.retries = 0;
    r.inflight = InflightResize{++r.generation, std::move(reply), width, height};
    // From here `resize_step` queues newer requests instead of encoding them. The deadline for the
    // wait is set later, once `apply_resize_outcome` has queued the frame.
    r.awaiting_reactivation = true;
    return frame;
}

// Replays what a resize held back and restarts the uploads it paused: the end of every resize
// that did not complete through a reactivation.
void release(SessionState& state, std::vector<Bytes> frames) {
    // The held frames are queued first, so that whatever the restarted uploads send comes after
    // them.
    replay_held_frames(state, std::move(frames));
    resume_uploads(state.uploads);
}

// Only the newest request waits for the channel, and it starts with a full count of retries. The
// caller must still pass a Deferred outcome to `apply_resize_outcome`, which sets `retry_at`; this
// only raises the flag.
void defer(ResizeState& r, CommandReply::Sender reply, std::uint16_t width, std::uint16_t height) {
    supersede(r.deferred);
    r.deferred = ResizeRequest{std::move(reply), width, height};
    ++r.generation;
    r.retries = 0;
    r.retry_armed = true;
}

ResizeOutcome finished() {
    return ResizeOutcome{Kind::Finished, {}};
}

}  // namespace

ResizeResult resize_command(SessionState& state, SessionCommand::Resize command) {
    auto& r = state.resize;
    const std::uint16_t width = physical_side(command.scale_factor, command.width);
    const std::uint16_t height = physical_side(command.scale_factor, command.height);
    // `queued` needs no test here, as it is filled only while `awaiting_reactivation` is set.
    const bool busy =
        r.flush_wait || r.idle_wait || r.awaiting_reactivation || r.deferred || r.pending_frame;
    // The shortcut holds only when nothing is pending. With a 1920x1080 image and a resize to
    // 1280x720 in flight, a request for 1920x1080 matches the image, yet answering it at once
    // would let the older resize win; it has to go through `resize_step`.
    if (!busy && state.decoded_image && state.decoded_image->width() == width &&
        state.decoded_image->height() == height) {
        answer_ok(command.reply);
        if (state.loop_io) state.loop_io->emit_desktop_size(width, height);
        return {};
    }
    auto outcome = resize_step(state, scale_percent(command.scale_factor), std::move(command.reply),
                               width, height);
    return apply_resize_outcome(state, std::move(outcome));
}

ResizeOutcome resize_step(SessionState& state, std::optional<std::uint32_t> scale_percent,
                          CommandReply::Sender reply, std::uint16_t width, std::uint16_t height) {
    auto& r = state.resize;
    // Stored before any branch, so a request that ends up queued or deferred is encoded later with
    // this scale even though `ResizeRequest` carries only the size.
    if (scale_percent) r.scale_factor = scale_percent;
    // Tested before encoding: a second layout must not go out while the first is unanswered. One
    // slot is enough, since a newer request replaces the queued one. The counter moves on, but the
    // resize in flight keeps its own number, so a completion has to pass `inflight->generation`
    // and not the counter.
    if (r.awaiting_reactivation) {
        supersede(r.queued);
        r.queued = ResizeRequest{std::move(reply), width, height};
        ++r.generation;
        return ResizeOutcome{Kind::Waiting, {}};
    }
    auto encoded = encode(state, width, height);
    if (r.flush_wait || r.idle_wait) {
        if (!encoded) {
            const auto text = encoded.error().to_string_alternate();
            if (r.flush_wait)
                TLOG_WARN(RESIZE_LOG_TARGET, "rdp resize encode failed during flush wait: {}",
                          text);
            else
                TLOG_WARN(RESIZE_LOG_TARGET, "rdp resize encode failed during server-idle wait: {}",
                          text);
            answer_encode_failed(reply, "resize encode failed", text);
            // `resize_reset` drops replies without answering, so the older request whose layout
            // was pending is told first that it was superseded.
            supersede(r.phase_reply);
            release(state, resize_reset(r));
            return finished();
        }
        // The newer layout replaces the pending one while the wait goes on with its deadline
        // unchanged. If 1280x720 is in its idle wait when 1600x900 arrives, only 1600x900 is sent,
        // at the time already set.
        if (*encoded) {
            supersede(r.phase_reply);
            r.pending_frame = std::move(**encoded);
            r.pending_dims = std::pair{width, height};
            r.phase_reply = std::move(reply);
            return ResizeOutcome{Kind::Waiting, {}};
        }
        // The channel went away: the waits end without a send, and the uploads they held
        // may go on while the request waits for the channel.
        supersede(r.phase_reply);
        // `suppress` is left set, so frames already held stay in `deferred_svc` until the deferred
        // request is sent and completes or is given up. Only the uploads resume here.
        r.flush_wait = false;
        r.idle_wait = false;
        r.pending_frame.reset();
        r.pending_dims.reset();
        r.upload_tracker.reset();
        r.idle_notify.reset();
        resume_uploads(state.uploads);
        defer(r, std::move(reply), width, height);
        return ResizeOutcome{Kind::Deferred, {}};
    }
    if (!encoded) {
        const auto text = encoded.error().to_string_alternate();
        TLOG_WARN(RESIZE_LOG_TARGET, "rdp resize encode failed: {}", text);
        answer_encode_failed(reply, "resize encode failed", text);
        release(state, resize_reset(r));
        return finished();
    }
    if (!*encoded) {
        defer(r, std::move(reply), width, height);
        return ResizeOutcome{Kind::Deferred, {}};
    }
    // A request still waiting for the channel is overtaken by this one, which goes out (or
    // waits for the uploads) instead; its retries would otherwise send an older layout.
    supersede(r.deferred);
    r.retry_armed = false;
    // Without a clipboard gate the count is 0 and the layout goes out at once.
    const std::uint32_t uploads = state.uploads.gate ? state.uploads.gate->tracker->active() : 0;
    if (uploads != 0) {
        // New uploads are paused before the wait begins; otherwise fresh ones could keep the
        // active count above zero and the flush wait would not end.
        pause_uploads(state.uploads);
        r.suppress = true;
        r.pending_frame = std::move(**encoded);
        r.pending_dims = std::pair{width, height};
        r.phase_reply = std::move(reply);
        r.flush_wait = true;
        r.upload_tracker = state.uploads.gate->tracker;
        return ResizeOutcome{Kind::FlushWait, {}};
    }
    return ResizeOutcome{
        Kind::Send, start_inflight(state, std::move(reply), width, height, std::move(**encoded))};
}

ResizeResult apply_resize_outcome(SessionState& state, ResizeOutcome outcome) {
    auto& r = state.resize;
    switch (outcome.kind) {
        case Kind::Send:
            // Returns before the deadline is set, since no reactivation can follow a layout that
            // was not queued.
            if (auto ok = queue_frame(state, std::move(outcome.frame)); !ok) return ok;
            r.reactivation_at = Clock::now() + r.timings.reactivation;
            break;
        case Kind::Deferred:
            r.retry_at = Clock::now() + r.timings.retry;
            break;
        case Kind::IdleWait:
            r.idle_at = Clock::now() + r.timings.idle;
            break;
        // Waiting leaves the running deadline as it is, FlushWait ends when the uploads do and not
        // by a timer, and Finished has nothing left to wait for.
        case Kind::Waiting:
        case Kind::FlushWait:
        case Kind::Finished:
            break;
    }
    return {};
}

ResizeResult resize_retry_fired(SessionState& state) {
    auto& r = state.resize;
    if (!r.deferred) {
        r.retry_armed = false;
        return {};
    }
    auto encoded = encode(state, r.deferred->width, r.deferred->height);
    if (!encoded) {
        const auto text = encoded.error().to_string_alternate();
        TLOG_WARN(RESIZE_LOG_TARGET, "rdp deferred resize encode failed: {}", text);
        answer_encode_failed(r.deferred->reply, "deferred resize encode failed", text);
        r.deferred.reset();
        release(state, resize_reset(r));
        return {};
    }
    if (!*encoded) {
        // Counted before the comparison: with a limit of 20, failures 1 to 19 set the timer again
        // and the 20th gives up.
        if (++r.retries >= RESIZE_MAX_RETRIES) {
            TLOG_WARN(RESIZE_LOG_TARGET,
                      "rdp resize abandoned after {} retries (DVC never became ready). Server may "
                      "not support runtime resolution changes.",
                      r.retries);
            // Answered before the reset, which would otherwise drop the reply without the reason.
            answer(r.deferred->reply, RESIZE_ABANDONED);
            r.deferred.reset();
            release(state, resize_reset(r));
            return {};
        }
        return apply_resize_outcome(state, ResizeOutcome{Kind::Deferred, {}});
    }
    // Moved out and the slot cleared before the request goes in flight, so it is never in two
    // places and a later failure cannot answer it twice.
    ResizeRequest request = std::move(*r.deferred);
    r.deferred.reset();
    auto frame = start_inflight(state, std::move(request.reply), request.width, request.height,
                                std::move(**encoded));
    return apply_resize_outcome(state, ResizeOutcome{Kind::Send, std::move(frame)});
}

void resize_flush_done(SessionState& state) {
    auto& r = state.resize;
    r.flush_wait = false;
    r.upload_tracker.reset();
    r.idle_wait = true;
    r.idle_notify = state.uploads.gate ? state.uploads.gate->upload_notification : nullptr;
    // A snapshot of the counter, so notifications from before the wait do not end it: if it reads
    // 7 now, `idle_notified` turns true once it reads 8. Without a notification object only the
    // idle deadline ends the wait.
    r.idle_seen = r.idle_notify ? r.idle_notify->notified_count() : 0;
    (void)apply_resize_outcome(state, ResizeOutcome{Kind::IdleWait, {}});
}

bool idle_notified(const ResizeState& r) {
    return r.idle_notify && r.idle_notify->notified_count() != r.idle_seen;
}

ResizeResult resize_idle_done(SessionState& state) {
    auto& r = state.resize;
    r.idle_wait = false;
    r.idle_notify.reset();
    auto frame = take_pending_frame(r);
    if (!frame) return {};
    return apply_resize_outcome(state, ResizeOutcome{Kind::Send, std::move(*frame)});
}

void resize_reactivation_timed_out(SessionState& state) {
    auto& r = state.resize;
    TLOG_WARN(RESIZE_LOG_TARGET,
              "rdp resize reactivation timeout: server did not issue DeactivateAll/ResetGraphics "
              "within {}; releasing suppress and replying with error",
              duration_text(r.timings.reactivation));
    // Also clears `awaiting_reactivation`, so the next request is encoded afresh instead of being
    // queued behind an answer that did not come.
    auto frames = resize_fail_pending(r, RESIZE_NO_REACTIVATION);
    replay_held_frames(state, std::move(frames), " after timeout");
    resume_uploads(state.uploads);
}

// The counterpart of `start_inflight` for a layout that has waited. It sets neither `suppress` nor
// the upload pause, because entering the flush wait already did both.
std::optional<Bytes> take_pending_frame(ResizeState& r) {
    auto frame = std::exchange(r.pending_frame, std::nullopt);
    if (!frame) return std::nullopt;
    auto reply = std::exchange(r.phase_reply, std::nullopt);
    if (!reply) {
        TLOG_WARN(RESIZE_LOG_TARGET,
                  "rdp resize internal: pending_frame without phase_reply; dropping frame");
        return std::nullopt;
    }
    const auto dims = std::exchange(r.pending_dims, std::nullopt).value_or(std::pair{0, 0});
    r.deferred_bytes = held_bytes(r);
    r.retry_armed = false;
    r.retries = 0;
    r.inflight = InflightResize{++r.generation, std::move(*reply), dims.first, dims.second};
    r.awaiting_reactivation = true;
    return frame;
}

// The scale, the timings and the generation counter survive, so later resizes keep their scale and
// do not reuse a number. The upload pause lies outside this state, so callers must also resume the
// uploads and send the returned frames.
std::vector<Bytes> resize_reset(ResizeState& r) {
    r.inflight.reset();
    r.queued.reset();
    r.deferred.reset();
    r.phase_reply.reset();
    r.retry_armed = false;
    r.retries = 0;
    r.deferred_bytes = 0;
    r.pending_frame.reset();
    r.pending_dims.reset();
    r.suppress = false;
    r.flush_wait = false;
    r.idle_wait = false;
    r.awaiting_reactivation = false;
    r.idle_notify.reset();
    r.idle_seen = 0;
    r.upload_tracker.reset();
    return std::exchange(r.deferred_svc, {});
}

// The replies are sent before the reset because the reset destroys them.
std::vector<Bytes> resize_fail_pending(ResizeState& r, std::string_view message) {
    if (r.inflight) answer(r.inflight->reply, message);
    if (r.queued) answer(r.queued->reply, message);
    if (r.deferred) answer(r.deferred->reply, message);
    if (r.phase_reply) answer(*r.phase_reply, message);
    return resize_reset(r);
}

void fail_resize(SessionState& state, std::string_view message) {
    release(state, resize_fail_pending(state.resize, message));
}

ReactivationRelease on_reactivation_complete(ResizeState& r, std::uint64_t generation) {
    ReactivationRelease out;
    out.deferred_svc = std::exchange(r.deferred_svc, {});
    r.suppress = false;
    r.deferred_bytes = 0;
    if (r.inflight) {
        // With generation 5 in flight, only a completion carrying 5 answers it.
        if (r.inflight->generation == generation) {
            answer_ok(r.inflight->reply);
            r.inflight.reset();
        } else {
            TLOG_WARN(RESIZE_LOG_TARGET,
                      "rdp on_reactivation_complete: generation mismatch (got {}, inflight {}); "
                      "leaving inflight reply pending",
                      generation, r.inflight->generation);
        }
    }
    // Stays true after a mismatch, as that resize is still unanswered. A queued request handed out
    // below is then put back in the queue by `resize_step`.
    r.awaiting_reactivation = r.inflight.has_value();
    out.queued = std::exchange(r.queued, std::nullopt);
    return out;
}

ResizeResult run_queued_resize(SessionState& state, ResizeRequest request) {
    // Checked here because `resize_step` dereferences the stage when it encodes.
    if (!state.active_stage) return std::unexpected(RdpSessionError::stage_unavailable());
    // No scale is passed: the request's own was stored when it was queued, or a newer one has
    // since replaced it.
    auto outcome =
        resize_step(state, std::nullopt, std::move(request.reply), request.width, request.height);
    return apply_resize_outcome(state, std::move(outcome));
}

ResizeResult send_svc_or_defer(SessionState& state, Bytes frame) {
    if (frame.empty()) return {};
    auto& r = state.resize;
    if (!r.suppress) return queue_frame(state, std::move(frame));
    const std::uint64_t size = frame.size();
    r.deferred_svc.push_back(std::move(frame));
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The sum saturates, so it cannot wrap to a small number and slip under the cap.
    r.deferred_bytes = size > max - r.deferred_bytes ? max : r.deferred_bytes + size;
    // A total exactly at the cap is still held. The frame that crosses it is already in the list,
    // so it goes out last with the others when the resize is failed.
    if (r.deferred_bytes > DEFERRED_BYTES_CAP) {
        TLOG_WARN(RESIZE_LOG_TARGET,
                  "deferred SVC bytes exceeded cap ({} MB), aborting resize as safety net",
                  r.deferred_bytes / 1'048'576);
        fail_resize(state, RESIZE_DEFERRED_CAP);
    }
    return {};
}

void resume_uploads(const UploadSeam& uploads) {
    if (!uploads.gate) return;
    uploads.gate->paused->store(false);
    auto requests = uploads.gate->paused_requests->take_all();
    if (requests.empty()) return;
    // Without a way to start them they stay queued rather than being lost.
    if (!uploads.start_uploads) {
        for (auto& request : requests) uploads.gate->paused_requests->push(std::move(request));
        return;
    }
    uploads.start_uploads(std::move(requests));
}

void replay_held_frames(SessionState& state, std::vector<Bytes> frames, std::string_view after) {
    for (auto& frame : frames) {
        // Written straight to the queue and not through `send_svc_or_defer`, so no frame can be
        // held back a second time.
        if (auto ok = queue_frame(state, std::move(frame)); !ok)
            TLOG_WARN(SESSION_TARGET, "rdp: replay deferred svc failed{}, id: {}, err: {}", after,
                      *state.session_id, ok.error().to_string());
    }
}

}  // namespace tolvarin::rdp::session
