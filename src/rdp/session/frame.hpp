// Frame decoding and delivery: decode jobs of the fast-path decoder on the blocking pool (at
// most 4 per session, delivered strictly in submission order), the ActiveStage step for every
// other server frame (on the blocking pool, after the queued decodes), and the numbered frame
// batches on frameCh under the page's acknowledgement window.
//
// All of it runs on the session loop's task except the bodies of the blocking tasks, which own
// their inputs outright: the stage and the image are moved into their task and moved back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "rdp/decoder/decoder.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/session/output_handler.hpp"
#include "rdp/tile_batch.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/session/active_stage.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view FRAME_TARGET = "tolvarin_desktop_lib::rdp::session::frame";
inline constexpr std::size_t DECODE_QUEUE_MAX = 4;
inline constexpr std::size_t SCRATCH_TILE_BYTES = 16'384;
inline constexpr std::uint64_t ACK_WINDOW = 4;
// Below these, a job's tiles or bitmaps decode on its own thread.
inline constexpr std::size_t PARALLEL_MIN_ITEMS = 2;
inline constexpr std::uint64_t PARALLEL_MIN_BITMAP_PIXELS = 8'192;

// One complete fast-path update, prepared by the decoder on the loop's task.
struct DecodeJob {
    std::vector<decoder::RfxFrameWork> rfx;
    decoder::BitmapWork bitmaps;
    // Bytes for the server (RemoteFX frame acknowledgements); written before the job starts.
    std::vector<std::uint8_t> response;

    [[nodiscard]] static DecodeJob from(decoder::BitmapWork work);
    [[nodiscard]] static DecodeJob from(decoder::SurfaceBitsWork work);
};

struct DecodeOutput {
    std::vector<DecodedTile> tiles;  // RemoteFX tiles first, then bitmap tiles
    std::vector<PixelBuffer> recycle;
};

using DecodeResult = std::expected<DecodeOutput, command::CommandError>;

// The body of a decode job (any thread). A bitmap that cannot be converted fails the job.
[[nodiscard]] DecodeResult decode_blocking(DecodeJob job);

// A running decode job. Its result is taken once, on the loop's task.
class DecodeHandle {
  public:
    // Starts `job` on the runtime's blocking pool; completion wakes waiters on `loop`.
    [[nodiscard]] static DecodeHandle start(const boost::asio::any_io_executor& loop,
                                            DecodeJob job);
    // A handle whose body is `body` (tests: a body that throws stands for an abnormal end).
    [[nodiscard]] static DecodeHandle start_with(const boost::asio::any_io_executor& loop,
                                                 std::function<DecodeResult()> body);

    [[nodiscard]] bool ready() const;
    // Completes once the job has finished; cancelling it (a lost race) consumes nothing.
    [[nodiscard]] boost::asio::awaitable<void> wait() const;
    // The result once ready(); none when the job ended abnormally (it threw).
    [[nodiscard]] std::optional<DecodeResult> take();

    struct State;

  private:
    explicit DecodeHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Handles of running jobs in submission order, oldest at the front.
using DecodeQueue = std::deque<DecodeHandle>;

// Who delivers a batch: its warning's text and target depend on it.
enum class BatchSource : std::uint8_t { DecodeDrain, DecodeLoopBranch, Egfx };

// Makes room (draining the oldest while 4 run), writes the job's response bytes, starts the
// job and queues its handle.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> submit_decode_job(
    SessionView& view, DecodeJob job);

// The same with any body (tests: a body that throws stands for an abnormal end).
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> submit_decode_work(
    SessionView& view, std::vector<std::uint8_t> response, std::function<DecodeResult()> body);

// Waits for the oldest job and delivers it. The queue must not be empty.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> drain_one_decode(
    SessionView& view);
// drain_one_decode until the queue is empty; the first error returns at once.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>>
drain_pending_decodes(SessionView& view);

// The loop's completion branch, once decode_queue.front().ready(): removes it and delivers it.
[[nodiscard]] std::expected<void, command::CommandError> deliver_front_decode(SessionView& view);
// Delivers one finished job's result: recycles its buffers, sends its tiles as one batch. A job
// that returned an error is skipped with a warning; an abnormal end is an error.
[[nodiscard]] std::expected<void, command::CommandError> deliver_decode_result(
    SessionView& view, std::optional<DecodeResult> result, BatchSource source);

// Numbers, encodes and sends one batch of a non-empty tile list. Only the encoding can fail;
// a frameCh that refuses the batch costs a warning and the session goes on.
[[nodiscard]] std::expected<void, command::CommandError> deliver_tiles(
    SessionView& view, std::vector<DecodedTile> tiles, BatchSource source);

// The graphics pipeline branch is enabled while fewer than 4 delivered batches are unacked.
[[nodiscard]] bool egfx_window_open(const FrameCounters& counters) noexcept;
// The graphics pipeline branch's body: an empty list uses no number.
[[nodiscard]] std::expected<void, command::CommandError> deliver_egfx_batch(SessionView& view,
                                                                            egfx::EgfxBatch batch);

// One server frame through the ActiveStage on the blocking pool, after every queued decode was
// delivered; its outputs go to the output handler. Errors: "ActiveStage unavailable (prior
// panic?)", "DecodedImage unavailable (prior panic?)", "spawn_blocking panicked" (both slots
// stay empty), "process pdu: {}" (slots back in place; the loop skips the frame).
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, command::CommandError>>
process_pdu_blocking(SessionView& view, tessel::async::Pdu pdu);

// The same for any work on the stage and the image (for example one complete fast-path update
// that the interceptor hands over): `work` runs on the blocking pool with both.
using StageWork =
    std::function<std::expected<std::vector<StageOutput>, tessel::session::SessionError>(
        tessel::session::ActiveStage&, tessel::session::DecodedImage&)>;
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, command::CommandError>>
process_blocking(SessionView& view, StageWork work);

}  // namespace tolvarin::rdp::session
