// The state of one connected RDP session while its loop runs. The session task builds it and
// lends it to the loop, which is its only writer; no field takes a lock except where another
// thread reaches it (the frame counters, the decode handles, the wake token).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/wake_token.hpp"
#include "rdp/clipboard/upload_gate.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/connection/session_command.hpp"
#include "rdp/connection/session_error.hpp"
#include "rdp/decoder/decoder.hpp"
#include "rdp/pixel_pool.hpp"
#include "rdp/session/interceptor.hpp"
#include "rdp/tile_batch.hpp"
#include "tessel/async/framed.hpp"
#include "tessel/cliprdr/file_contents.hpp"
#include "tessel/input/database.hpp"
#include "tessel/pdu/fast_path/fast_path_output.hpp"
#include "tessel/pdu/geometry.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/image.hpp"

namespace tolvarin::shell {
class App;
}

namespace tolvarin::rdp::session {

inline constexpr std::string_view SESSION_TARGET = "tolvarin_desktop_lib::rdp::session";

// The loop's wake-up token: anything that may make a branch ready pokes it, from any thread.
// The loop looks at every enabled branch after each wake. It drops a pending poke before it
// polls (clear), so a poke during the poll still wakes the wait that follows.
using LoopWaker = core::WakeToken;

// What a finished job returns: its tiles in delivery order and buffers to recycle.
struct DecodeOutput {
    std::vector<DecodedTile> tiles;
    std::vector<PixelBuffer> recycle;
};
using DecodeResult = std::expected<DecodeOutput, RdpSessionError>;

namespace detail {
struct DecodeSlot {
    explicit DecodeSlot(const boost::asio::any_io_executor& ex) : done(ex) {}
    std::mutex mutex;
    bool finished = false;
    std::optional<DecodeResult> result;  // none after a finish without a result
    std::shared_ptr<LoopWaker> waker;
    core::WakeToken done;
};
}  // namespace detail

// The job's side of a decode handle: complete() once, from any thread. Destroying it without
// a result (the job threw, or was never run) finishes the handle as an abnormal end.
class DecodeCompleter {
  public:
    explicit DecodeCompleter(std::shared_ptr<detail::DecodeSlot> s) : slot_(std::move(s)) {}
    DecodeCompleter(DecodeCompleter&&) noexcept = default;
    DecodeCompleter& operator=(DecodeCompleter&&) = delete;
    ~DecodeCompleter();
    void complete(DecodeResult result);

  private:
    void finish(std::optional<DecodeResult> result);
    std::shared_ptr<detail::DecodeSlot> slot_;
};

// The join handle of one running decode job.
class DecodeHandle {
  public:
    // A handle and its completer; a finish pokes `waker` (may be null).
    static std::pair<DecodeHandle, DecodeCompleter> make(const boost::asio::any_io_executor& ex,
                                                         std::shared_ptr<LoopWaker> waker);
    [[nodiscard]] bool finished() const;
    // After finished(): the result, or none when the job ended abnormally.
    [[nodiscard]] std::optional<DecodeResult> take();
    // Waits for the finish, then take().
    [[nodiscard]] boost::asio::awaitable<std::optional<DecodeResult>> wait();
    // Waits for the finish and leaves the result in place, for a wait that may lose a race.
    [[nodiscard]] boost::asio::awaitable<void> wait_finished();

  private:
    explicit DecodeHandle(std::shared_ptr<detail::DecodeSlot> s) : slot_(std::move(s)) {}
    std::shared_ptr<detail::DecodeSlot> slot_;
};

// The clipboard side a resize touches: the upload bookkeeping when the session has a clipboard
// channel (absent: no uploads, nothing to pause), and the way to start the upload requests
// that waited while uploads were paused (the clipboard's upload start; absent: they stay
// queued).
struct UploadSeam {
    std::optional<clipboard::UploadGate> gate;
    std::function<void(std::vector<tessel::cliprdr::FileContentsRequest>)> start_uploads;
};

// A resize whose layout was sent and whose reactivation is awaited.
struct InflightResize {
    std::uint64_t generation = 0;
    CommandReply::Sender reply;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// A resize request waiting in the state: its reply and physical size.
struct ResizeRequest {
    CommandReply::Sender reply;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// How long each resize timer waits; only tests shorten them.
struct ResizeTimings {
    // Between looks for the Display Control channel.
    std::chrono::milliseconds retry{500};
    // The quiet spell after the uploads before the layout goes out.
    std::chrono::milliseconds idle{200};
    // For the server to reactivate after the layout.
    std::chrono::milliseconds reactivation{15'000};
};
// The retry that still finds no Display Control channel gives the request up (about 10 s).
inline constexpr std::uint32_t RESIZE_MAX_RETRIES = 20;

// The resize machinery's state; the loop's resize branches are enabled by its flags. Every
// record starts empty and every flag clear.
struct ResizeState {
    std::optional<ResizeRequest> queued;              // the newest request behind the reactivation
    std::optional<ResizeRequest> deferred;            // waiting for the Display Control channel
    std::optional<CommandReply::Sender> phase_reply;  // owner of pending_frame
    // Static-channel frames held back while `suppress` is set, in order.
    std::vector<std::vector<std::uint8_t>> deferred_svc;
    std::optional<std::vector<std::uint8_t>> pending_frame;  // layout held by the waits
    std::optional<std::uint32_t> scale_factor;               // percent, of the last request
    std::optional<InflightResize> inflight;
    std::uint64_t generation = 0;
    std::uint64_t deferred_bytes = 0;  // bytes held back, saturating
    std::shared_ptr<clipboard::Notification> idle_notify;
    std::uint64_t idle_seen = 0;  // idle_notify's count when the idle wait began
    std::shared_ptr<clipboard::UploadTracker> upload_tracker;
    std::uint32_t retries = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_dims;
    bool retry_armed = false;
    bool suppress = false;
    bool flush_wait = false;
    bool idle_wait = false;
    bool awaiting_reactivation = false;
    // When each timer fires; looked at only while its flag is set.
    std::chrono::steady_clock::time_point retry_at{};
    std::chrono::steady_clock::time_point idle_at{};
    std::chrono::steady_clock::time_point reactivation_at{};
    ResizeTimings timings;
};

inline constexpr std::size_t DECODE_QUEUE_LIMIT = 4;
inline constexpr std::size_t ENCODE_BUFFER_CAPACITY = 786'432;

// What a reactivation inside the output handler needs of the running loop (the loop provides
// it; tests script it).
struct ReactivationWait;
class LoopIo {
  public:
    virtual ~LoopIo() = default;
    // The next server frame, a read error or the channel's end; or a time-out at `deadline`; or
    // the stop signal, which is left for the loop to act on.
    [[nodiscard]] virtual boost::asio::awaitable<ReactivationWait> next_frame(
        std::chrono::steady_clock::time_point deadline) = 0;
    // Queues bytes for the server; false once the I/O actor has ended.
    [[nodiscard]] virtual bool write(std::vector<std::uint8_t> bytes) = 0;
    virtual void emit_desktop_size(std::uint16_t width, std::uint16_t height) = 0;
    // Server frames that the loop takes, in order, before any other (a reactivation read them
    // before the activation they belong to was done).
    virtual void replay(std::vector<tessel::async::Pdu> frames) = 0;
    // Delivers every queued decode job first (nothing to do where none can be queued).
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, RdpSessionError>>
    drain_decodes() {
        co_return std::expected<void, RdpSessionError>{};
    }
};

struct SessionState {
    SessionState(shell::App* app, std::string session_id, tessel::session::ActiveStage stage,
                 tessel::session::DecodedImage image, SequenceCounters counters,
                 std::shared_ptr<LoopWaker> waker);
    SessionState(SessionState&&) = delete;

    // Absent only after a blocking task that borrowed them ended abnormally.
    std::optional<tessel::session::ActiveStage> active_stage;
    std::optional<tessel::session::DecodedImage> decoded_image;
    shell::App* app = nullptr;  // null in tests: no desktop-size event is emitted
    std::shared_ptr<const std::string> session_id;
    SequenceCounters counters;
    std::deque<DecodeHandle> decode_queue;
    // Server frames processed by the ActiveStage or queued for decoding: the loop yields
    // after every 8th.
    std::uint64_t frame_counter = 0;
    SessionBufferPool buffer_pool;
    std::vector<std::uint8_t> encode_buffer;
    // Tiles of decode results that wait for the next frame interval, in delivery order, their
    // pixel bytes, and when a batch last went out on frameCh.
    std::vector<DecodedTile> pending_tiles;
    std::size_t pending_bytes = 0;
    std::chrono::steady_clock::time_point last_batch_at{};
    // Batches go out at most this often while updates keep coming (tests set 0: no waiting).
    std::chrono::nanoseconds frame_interval = std::chrono::milliseconds(16);
    ResizeState resize;
    UploadSeam uploads;
    FastPathInterceptor interceptor;
    tessel::input::Database input;
    // Graphics the ActiveStage painted since the last batch (the output handler's).
    std::vector<tessel::pdu::geometry::InclusiveRectangle> dirty_rects;
    bool dirty = false;
    std::optional<std::uint16_t> rdpdr_channel_id;
    std::shared_ptr<LoopWaker> waker;
    // Set by the loop while it runs: what a reactivation inside the output handler reads.
    LoopIo* loop_io = nullptr;
    // A reactivation failed: the server is left mid-activation, so the session cannot go on
    // whatever the output handler makes of the error.
    bool reactivation_failed = false;
};

// The state for a session whose connection granted `result.desktop_size`: the ActiveStage built
// from the result, a zero image of the granted size. Fails with DesktopSize "desktop size
// {}x{} exceeds 8192x8192" when a side passes the limit.
[[nodiscard]] std::expected<std::unique_ptr<SessionState>, RdpSessionError> make_session_state(
    shell::App* app, std::string session_id, tessel::connector::ConnectionResult result,
    SequenceCounters counters, const boost::asio::any_io_executor& ex);

// A new image for a desktop of `width` x `height`, in the session's pixel format (RGBA: tiles
// on frameCh carry RGBA bytes unchanged).
[[nodiscard]] tessel::session::DecodedImage make_session_image(std::uint16_t width,
                                                               std::uint16_t height);

// The largest side a granted, reactivated or reset desktop may have.
inline constexpr std::uint32_t MAX_DESKTOP_SIDE = 8192;
// DesktopSize "desktop size {}x{} exceeds 8192x8192" when a side passes the limit.
[[nodiscard]] std::expected<void, RdpSessionError> check_desktop_size(std::uint32_t width,
                                                                      std::uint32_t height);

}  // namespace tolvarin::rdp::session
