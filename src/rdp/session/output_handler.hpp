// The output handler: carries out, in order, the outputs of one processed server frame (or of
// one input message): answers to the server through the write queue (holding back the
// device-redirection channel's frames while a resize suppresses them), changed rectangles of
// the decoded image as one frame batch on frameCh, pointer changes as pointer messages on
// pointerCh, and the end of the session or a reactivation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/connection/connection.hpp"
#include "rdp/connection/session_error.hpp"
#include "rdp/session/io_actor.hpp"
#include "rdp/session/state.hpp"
#include "rdp/tile_batch.hpp"
#include "shell/shell.hpp"
#include "tessel/session/image.hpp"
#include "tessel/session/stage_output.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view OUTPUT_HANDLER_TARGET =
    "tolvarin_desktop_lib::rdp::session::output_handler";
inline constexpr std::string_view RESIZE_LOG_TARGET = "tolvarin_desktop_lib::rdp::session::resize";

inline constexpr std::size_t DIRTY_RECTS_MAX = 4;
inline constexpr std::uint64_t DEFERRED_BYTES_CAP = 64ull << 20;

using tessel::session::InclusiveRectangle;
using tessel::session::StageOutput;

// The three shared sequence counters: acked_seq (0, raised by rdp_ack), next_seq (1, taken by
// every batch about to be encoded) and sent_seq (0, raised after a batch reached frameCh).
using FrameCounters = rdp::SequenceCounters;

[[nodiscard]] FrameCounters make_frame_counters();
// Raises `counter` to `value` unless it already holds more.
void atomic_max(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept;
// sent_seq - acked_seq, 0 when the page acknowledged ahead.
[[nodiscard]] std::uint64_t batches_in_flight(const FrameCounters& counters) noexcept;

// The loop's state with the ends the handler sends to; valid for one call.
struct SessionView {
    SessionState& state;
    const WriteQueueSender& writes;
    const shell::Channel& frame_ch;
    const shell::Channel& pointer_ch;
};

struct OutputVerdict {
    enum class Kind : std::uint8_t { Continue, End };
    Kind kind = Kind::Continue;
    // Held-back frames passed the 64 MiB cap (the warning is written): the pending resize is
    // to be failed with "deferred_bytes overflow safety cap". No resize starts in this build.
    bool fail_pending_resize = false;
};

// Carries out `outputs` in order; a DeactivateAll runs the reactivation, whose error is the
// handler's. Errors: "writer task closed", "DecodedImage unavailable", "protobuf encode: ...".
[[nodiscard]] boost::asio::awaitable<std::expected<OutputVerdict, RdpSessionError>> output_handler(
    SessionView view, std::vector<StageOutput> outputs);

// Appends one encoded frame to the I/O actor's write queue; "writer task closed" when the
// actor has gone (the frame is dropped).
[[nodiscard]] std::expected<void, RdpSessionError> write_frame(const WriteQueueSender& writes,
                                                               std::vector<std::uint8_t> frame);

// Adds a changed rectangle; a fifth merges all into their bounding box.
void add_dirty_rect(SessionState& state, const InclusiveRectangle& rect);

// The pointer messages of pointerCh: a protobuf message with one of four fields set
// (1 default, 2 hidden, 3 bitmap: hotspot_x, hotspot_y, width, height, data; 4 position: x, y),
// zero values left out, written into a buffer of exactly its length.
namespace pointer_message {
[[nodiscard]] std::vector<std::uint8_t> default_pointer();
[[nodiscard]] std::vector<std::uint8_t> hidden();
[[nodiscard]] std::vector<std::uint8_t> position(std::uint16_t x, std::uint16_t y);
[[nodiscard]] std::vector<std::uint8_t> bitmap(const tessel::session::DecodedPointer& pointer);
}  // namespace pointer_message

// The tiles of the changed rectangles, cut from `image`. Each rectangle is first intersected
// with the image; an empty or inverted one gives no tile.
[[nodiscard]] std::vector<Tile> extract_tiles(std::span<const InclusiveRectangle> rects,
                                              const tessel::session::DecodedImage& image);

// True for an MCS Send Data Request of at least 12 bytes on `channel` (TPKT, X.224 data).
[[nodiscard]] bool is_send_data_request_on(std::span<const std::uint8_t> frame,
                                           std::uint16_t channel) noexcept;

// Sends the graphics the ActiveStage painted since the last batch as one batch (nothing when
// none wait). "DecodedImage unavailable", "protobuf encode: {}" fail it.
[[nodiscard]] std::expected<void, RdpSessionError> deliver_graphics(const SessionView& view);

}  // namespace tolvarin::rdp::session
