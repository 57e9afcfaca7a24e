// The output handler: carries out, in order, the outputs of one processed server frame (or of
// one input message): answers to the server through the write queue (holding back the
// device-redirection channel's frames while a resize suppresses them), changed rectangles of
// the decoded image as one frame batch on frameCh, pointer changes as PointerMessages on
// pointerCh, and the end of the session or the start of a reactivation.
//
// The handler is synchronous: the write queue and both page channels take messages without
// waiting. A DeactivateAll is handed back to the caller in the verdict, which runs the
// reactivation with it; the handler has finished its list by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/session/desktop_size.hpp"
#include "rdp/session/io_actor.hpp"
#include "rdp/tile_batch.hpp"
#include "shell/shell.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/image.hpp"
#include "tessel/session/stage_output.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view OUTPUT_HANDLER_TARGET =
    "tolvarin_desktop_lib::rdp::session::output_handler";
inline constexpr std::string_view RESIZE_TARGET = "tolvarin_desktop_lib::rdp::session::resize";

inline constexpr std::size_t DIRTY_RECTS_MAX = 4;
inline constexpr std::uint64_t DEFERRED_BYTES_CAP = 64ull << 20;
inline constexpr std::size_t ENCODE_BUFFER_INITIAL = 786'432;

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

// Changed rectangles waiting for the next batch; more than 4 merge into their bounding box.
struct DirtyRects {
    std::vector<InclusiveRectangle> rects;
    bool dirty = false;
    DirtyRects() { rects.reserve(DIRTY_RECTS_MAX); }
    void add(const InclusiveRectangle& rect);
    void clear() noexcept {
        rects.clear();
        dirty = false;
    }
};

// What a resize keeps back of the static-channel traffic (the resize state owns it).
struct HeldBackOutput {
    bool suppress = false;
    // MCS channel of the device-redirection static channel, when the connection has one.
    std::optional<std::uint16_t> suppressed_channel;
    std::vector<std::vector<std::uint8_t>> deferred_svc;
    std::uint64_t deferred_bytes = 0;  // saturating
};

// The parts of the session state that frame delivery, the output handler and the input step
// work on. The loop's SessionState owns them and lends them through a SessionView.
struct SessionFrames {
    explicit SessionFrames(FrameCounters c) : counters(std::move(c)) {
        encode_buffer.reserve(ENCODE_BUFFER_INITIAL);
    }
    SessionBufferPool buffer_pool;
    std::vector<std::uint8_t> encode_buffer;
    FrameCounters counters;
    DirtyRects dirty_rects;
};

class DecodeHandle;

// References into the loop's state; valid for one call.
struct SessionView {
    std::string_view session_id;
    const WriteQueueSender& writes;
    const shell::Channel& frame_ch;
    const shell::Channel& pointer_ch;
    SessionFrames& frames;
    std::deque<DecodeHandle>& decode_queue;
    // Empty while a blocking task holds them, and for good after that task ended abnormally.
    std::unique_ptr<tessel::session::ActiveStage>& active_stage;
    std::unique_ptr<tessel::session::DecodedImage>& decoded_image;
    HeldBackOutput& held_back;
    // enable_server_pointer of the connection result, as the stage was built with it.
    bool server_pointer = true;
};

// What the caller does after a list of outputs.
struct OutputVerdict {
    enum class Kind : std::uint8_t { Continue, End, Reactivate };
    Kind kind = Kind::Continue;
    // Set with Reactivate: the sequence the server handed over with DeactivateAll.
    std::unique_ptr<tessel::connector::ConnectionActivationSequence> sequence;
    // Held-back frames passed the 64 MiB cap: the caller fails the pending resize with
    // "deferred_bytes overflow safety cap" (the warning is already written).
    bool fail_pending_resize = false;

    [[nodiscard]] static OutputVerdict go_on() { return {}; }
    [[nodiscard]] static OutputVerdict end() { return {Kind::End, nullptr, false}; }
};

// Carries out `outputs` in order. Errors: "writer task closed", "DecodedImage unavailable",
// "protobuf encode: ..." (internal errors).
[[nodiscard]] std::expected<OutputVerdict, command::CommandError> output_handler(
    SessionView& view, std::vector<StageOutput> outputs);

// Appends one encoded frame to the I/O actor's write queue; "writer task closed" when the
// actor has gone (the frame is dropped).
[[nodiscard]] std::expected<void, command::CommandError> write_frame(
    const WriteQueueSender& writes, std::vector<std::uint8_t> frame);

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

}  // namespace tolvarin::rdp::session
