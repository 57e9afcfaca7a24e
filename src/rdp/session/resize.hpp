// Resizing a running remote desktop through the Display Control channel, and the end of a
// resize. A request becomes a monitor layout that is sent at once, after the clipboard uploads
// in progress and a short quiet spell (the flush and idle waits), after the channel opens
// (retries), or after the reactivation already awaited (queued). From the moment a layout is
// ready until the resize ends, the device-redirection channel's output is held back and new
// clipboard uploads are paused; every way out of a resize sends what was held back, in order,
// before anything newer, and restarts the uploads that came in meanwhile.
//
// All of it runs on the session loop's task (the loop's branches, the output handler and the
// reactivation it runs); the state takes no lock. Frames for the server go through the running
// loop (`state.loop_io`); without one a write fails with "writer task closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "rdp/connection/session_command.hpp"
#include "rdp/connection/session_error.hpp"
#include "rdp/session/state.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view RESIZE_SUPERSEDED = "resize superseded by newer request";
inline constexpr std::string_view RESIZE_ABANDONED =
    "resize abandoned: Display Control DVC never became ready";
inline constexpr std::string_view RESIZE_NO_REACTIVATION =
    "server did not reactivate within timeout";
inline constexpr std::string_view RESIZE_SHUTDOWN = "session shutdown";
inline constexpr std::string_view RESIZE_DEFERRED_CAP = "deferred_bytes overflow safety cap";

using ResizeResult = std::expected<void, RdpSessionError>;
using Bytes = std::vector<std::uint8_t>;

// What one request against the state leads to.
struct ResizeOutcome {
    enum class Kind : std::uint8_t { Waiting, Send, Deferred, FlushWait, IdleWait, Finished };
    Kind kind = Kind::Waiting;
    Bytes frame;  // the layout, for Send
};

// The loop's Resize command: the physical size and desktop scale of the logical size at
// `scale_factor`; an unchanged size with nothing pending is answered at once (and the desktop
// size emitted); otherwise resize_step and apply_resize_outcome. The error is a failed write,
// which ends the loop. Needs the active stage.
[[nodiscard]] ResizeResult resize_command(SessionState& state, SessionCommand::Resize command);

// One request against the state (the scale, when given, is kept for every later encoding).
// Needs the active stage.
[[nodiscard]] ResizeOutcome resize_step(SessionState& state,
                                        std::optional<std::uint32_t> scale_percent,
                                        CommandReply::Sender reply, std::uint16_t width,
                                        std::uint16_t height);

// Carries an outcome out: Send queues the layout and arms the reactivation timer, Deferred the
// retry timer, IdleWait the idle timer. A failed write is the error and arms nothing.
[[nodiscard]] ResizeResult apply_resize_outcome(SessionState& state, ResizeOutcome outcome);

// The loop's branches, each called when its flag is set and its event has come.
// Retry timer: encode the deferred request again (the 20th failure abandons it). Needs the
// active stage.
[[nodiscard]] ResizeResult resize_retry_fired(SessionState& state);
// The uploads are over (the loop has flushed the queued clipboard events): start the idle wait.
void resize_flush_done(SessionState& state);
// Idle timer or upload notification: send the pending layout.
[[nodiscard]] ResizeResult resize_idle_done(SessionState& state);
// Reactivation timer: every waiting request is answered, the held-back frames are sent and
// the uploads resumed.
void resize_reactivation_timed_out(SessionState& state);
// Whether the idle wait's notification has come since the wait began.
[[nodiscard]] bool idle_notified(const ResizeState& resize);

// Ends the waits by turning the pending layout into the resize in flight; none when there is
// no pending layout (or, with a warning, no reply for it).
[[nodiscard]] std::optional<Bytes> take_pending_frame(ResizeState& resize);

// Drops every waiting request unanswered (their commands see the reply slot closed) and
// returns the state to idle. The held-back frames are handed back, never discarded: they are
// answers the server waits for.
[[nodiscard]] std::vector<Bytes> resize_reset(ResizeState& resize);
// Answers every waiting request (in flight, queued, deferred, pending) with a Resize error
// `message`, then resets; the held-back frames are handed back.
[[nodiscard]] std::vector<Bytes> resize_fail_pending(ResizeState& resize, std::string_view message);
// resize_fail_pending, then the held-back frames to the server in order and the uploads
// resumed. "session shutdown" on a stop, "deferred_bytes overflow safety cap" past 64 MiB.
void fail_resize(SessionState& state, std::string_view message);

// A completed reactivation: the suppression ends, the resize in flight is answered with
// success when `generation` is its own (0: none in flight; another number only warns), and
// the held-back frames (in order) and the queued request are handed out.
struct ReactivationRelease {
    std::vector<Bytes> deferred_svc;
    std::optional<ResizeRequest> queued;
};
[[nodiscard]] ReactivationRelease on_reactivation_complete(ResizeState& resize,
                                                           std::uint64_t generation);
// The request that waited behind a completed reactivation, with the scale it brought. Without
// the active stage its reply is dropped and the error is "ActiveStage unavailable (prior
// panic?)"; otherwise a failed write.
[[nodiscard]] ResizeResult run_queued_resize(SessionState& state, ResizeRequest request);

// A static-channel frame of the session's own (drive messages): held back while a resize
// suppresses output, counted with the rest of what is held (past 64 MiB the resize ends),
// else queued for the server. An empty frame is dropped and counts as sent. "writer task
// closed" when the I/O actor has ended.
[[nodiscard]] ResizeResult send_svc_or_defer(SessionState& state, Bytes frame);

// Clears the paused flag and starts the requests that arrived meanwhile, in arrival order,
// through the session's upload seam. Nothing to do without a clipboard.
void resume_uploads(const UploadSeam& uploads);

// Queues held-back frames for the server in order; a failed write is warned about and the
// next frame is still tried.
void replay_held_frames(SessionState& state, std::vector<Bytes> frames,
                        std::string_view after = "");

}  // namespace tolvarin::rdp::session
