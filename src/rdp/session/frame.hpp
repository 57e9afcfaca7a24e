// Frame decoding and delivery: decode jobs of the fast-path decoder on the blocking pool (at
// most 4 per session, delivered strictly in submission order), the ActiveStage step for every
// other server frame (on the blocking pool, after the queued decodes), and the numbered frame
// batches on frameCh under the page's acknowledgement window.
//
// All of it runs on the session loop's task except the bodies of the blocking tasks, which own
// their inputs outright: the stage and the image are moved into their task and moved back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/connection/session_error.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/session/interceptor.hpp"
#include "rdp/session/output_handler.hpp"
#include "rdp/session/state.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/session/active_stage.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view FRAME_TARGET = "tolvarin_desktop_lib::rdp::session::frame";
inline constexpr std::uint64_t ACK_WINDOW = 4;
// Decode results that come within one frame interval of the last batch
// (SessionState::frame_interval, 16 ms) wait and go out together: a server that sends each small
// bitmap in its own update would otherwise cost the page one batch, one message and one
// acknowledgement per bitmap. They wait only up to this many pixel bytes.
inline constexpr std::size_t PENDING_BYTES_MAX = 32u << 20;
// Below these, a job's tiles or bitmaps decode on its own thread.
inline constexpr std::size_t PARALLEL_MIN_ITEMS = 2;
inline constexpr std::uint64_t PARALLEL_MIN_BITMAP_PIXELS = 8'192;

// The body of a decode job (any thread). A bitmap that cannot be converted fails the job.
[[nodiscard]] DecodeResult decode_blocking(DecodeJob job);

// Who delivers a batch: its warning's text and target depend on it.
enum class BatchSource : std::uint8_t { DecodeDrain, DecodeLoopBranch, Egfx };

// Makes room (draining the oldest while 4 run), writes the job's response bytes, starts the
// job on the blocking pool and queues its handle.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RdpSessionError>> submit_decode_job(
    SessionView view, DecodeJob job);
// The same with any body (tests: a body that throws stands for an abnormal end).
[[nodiscard]] boost::asio::awaitable<std::expected<void, RdpSessionError>> submit_decode_work(
    SessionView view, std::vector<std::uint8_t> response, std::function<DecodeResult()> body);

// Waits for the oldest job and delivers it. The queue must not be empty.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RdpSessionError>> drain_one_decode(
    SessionView view);
// drain_one_decode until the queue is empty; the first error returns at once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RdpSessionError>> drain_pending_decodes(
    SessionView view);

// The loop's completion branch, once decode_queue.front() has finished: removes it and delivers
// it.
[[nodiscard]] std::expected<void, RdpSessionError> deliver_front_decode(SessionView view);
// Delivers one finished job (none: it ended abnormally, "spawn_blocking panicked"): recycles
// its buffers and sends its tiles as one batch. A job that returned an error is skipped with a
// warning and the session goes on.
[[nodiscard]] std::expected<void, RdpSessionError> deliver_decode_result(
    SessionView view, std::optional<DecodeResult> result, BatchSource source);

// Adds a decode result's tiles to those waiting (dropping waiting tiles a new one covers) and
// sends them all as one batch once a frame interval has passed since the last batch.
[[nodiscard]] std::expected<void, RdpSessionError> queue_decoded_tiles(
    SessionView view, std::vector<DecodedTile> tiles, BatchSource source);
// Sends what waits now: the decode tiles, or the output handler's graphics (only one of the two
// waits at a time, so the page paints in the server's order). Nothing when nothing waits.
[[nodiscard]] std::expected<void, RdpSessionError> flush_decoded_tiles(SessionView view,
                                                                       BatchSource source);
// When what waits is due (none when nothing waits).
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> decoded_tiles_due(
    const SessionState& state);

// Numbers, encodes and sends one batch of a non-empty tile list. Only the encoding can fail;
// a frameCh that refuses the batch costs a warning and the session goes on.
[[nodiscard]] std::expected<void, RdpSessionError> deliver_tiles(SessionView view,
                                                                 std::vector<DecodedTile> tiles,
                                                                 BatchSource source);

// The graphics pipeline branch is enabled while fewer than 4 delivered batches are unacked.
[[nodiscard]] bool egfx_window_open(const FrameCounters& counters) noexcept;
// The graphics pipeline branch's body: an empty list uses no number.
[[nodiscard]] std::expected<void, RdpSessionError> deliver_egfx_batch(SessionView view,
                                                                      egfx::EgfxBatch batch);

// Work on the stage and the image on the blocking pool.
using StageWork =
    std::function<std::expected<std::vector<StageOutput>, tessel::session::SessionError>(
        tessel::session::ActiveStage&, tessel::session::DecodedImage&)>;

// One server frame through the ActiveStage on the blocking pool, after every queued decode was
// delivered; its outputs go to the output handler. Errors: "ActiveStage unavailable (prior
// panic?)", "DecodedImage unavailable (prior panic?)", "spawn_blocking panicked" (both slots
// stay empty), "process pdu: {}" (slots back in place; the loop skips the frame).
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, RdpSessionError>>
process_pdu_blocking(SessionView view, tessel::session::FrameAction action,
                     std::vector<std::uint8_t> frame);
// The same for any stage work (a complete fast-path update the interceptor handed on).
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, RdpSessionError>>
process_blocking(SessionView view, StageWork work);

}  // namespace tolvarin::rdp::session
