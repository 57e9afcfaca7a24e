// The state of one connected RDP session while its loop runs. The session task builds it and
// lends it to the loop, which is its only writer; no field takes a lock except where another
// thread reaches it (the frame counters, the decode handles, the wake token).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "command/command_error.hpp"
#include "rdp/connection/connection.hpp"
#include "rdp/session/frame.hpp"
#include "rdp/session/interceptor.hpp"
#include "rdp/session/output_handler.hpp"
#include "tessel/input/database.hpp"
#include "tessel/session/active_stage.hpp"
#include "tessel/session/image.hpp"

namespace tolvarin::shell {
class App;
}

namespace tolvarin::rdp::session {

// The loop's wake-up token: anything that may make a branch ready pokes it, from any thread.
// Losing a poke is harmless: the loop looks at every enabled branch after each wake.
class LoopWaker {
  public:
    explicit LoopWaker(const boost::asio::any_io_executor& ex) : token_(ex, 1) {}
    void notify() { token_.try_send(boost::system::error_code{}); }
    // Finishes after a notify (one that came before the call counts); false when cancelled.
    [[nodiscard]] boost::asio::awaitable<bool> wait();
    // Drops a pending poke (the loop calls it before it polls, so a poke during the poll
    // still wakes the wait that follows).
    void clear() {
        token_.try_receive([](boost::system::error_code) {});
    }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

// A notification that the loop polls: set from any thread, absent means never ready.
class ReadySignal {
  public:
    explicit ReadySignal(std::shared_ptr<LoopWaker> waker) : waker_(std::move(waker)) {}
    void set();
    [[nodiscard]] bool is_set() const;
    void reset();

  private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::shared_ptr<LoopWaker> waker_;
};

// A resize the server has been asked for and whose reactivation is awaited.
struct InflightResize {
    std::uint64_t generation = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// A resize request waiting behind the one in flight.
struct ResizeRequest {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The resize machinery's state. This build never starts a resize: the flags stay clear, so the
// loop's resize branches stay disabled, and completions find nothing in flight.
struct ResizeState {
    bool retry_armed = false;
    bool flush_wait = false;
    bool idle_wait = false;
    bool awaiting_reactivation = false;
    std::shared_ptr<ReadySignal> upload_tracker;  // ready when no upload is active
    std::shared_ptr<ReadySignal> idle_notify;
    // When each timer fires; looked at only while its flag is set.
    std::chrono::steady_clock::time_point retry_at{};
    std::chrono::steady_clock::time_point idle_at{};
    std::chrono::steady_clock::time_point reactivation_at{};
    std::optional<InflightResize> inflight;
    std::optional<ResizeRequest> queued;
    // The suppression flag and the static-channel frames held back under it, in order.
    HeldBackOutput held_back;
};

struct SessionState {
    SessionState(shell::App* app, std::string session_id,
                 std::unique_ptr<tessel::session::ActiveStage> stage,
                 std::unique_ptr<tessel::session::DecodedImage> image, FrameCounters counters,
                 bool server_pointer, std::optional<std::uint16_t> rdpdr_channel_id = {});
    SessionState(SessionState&&) = delete;

    // Empty while a blocking task holds them, and for good after that task ended abnormally.
    std::unique_ptr<tessel::session::ActiveStage> active_stage;
    std::unique_ptr<tessel::session::DecodedImage> decoded_image;
    shell::App* app = nullptr;  // null in tests: no desktop-size event is emitted
    std::shared_ptr<const std::string> session_id;
    // Buffer pool, encode buffer, the shared frame counters and the gathered rectangles.
    SessionFrames frames;
    DecodeQueue decode_queue;
    // Server frames processed by the ActiveStage or queued for decoding: the loop yields
    // after every 8th.
    std::uint64_t frame_counter = 0;
    ResizeState resize;
    FastPathInterceptor interceptor;
    tessel::input::Database input;
    // enable_server_pointer of the connection result, as the stage was built with it.
    bool server_pointer = true;

    // References for one call of frame delivery or the output handler.
    [[nodiscard]] SessionView view(const WriteQueueSender& writes, const shell::Channel& frame_ch,
                                   const shell::Channel& pointer_ch);
};

// The state for a session whose connection granted `result.desktop_size`: the ActiveStage built
// from the result, a zero image of the granted size. Fails with InternalError "desktop size
// {}x{} exceeds 8192x8192" when a side passes the limit.
[[nodiscard]] std::expected<std::unique_ptr<SessionState>, command::CommandError>
make_session_state(shell::App* app, std::string session_id,
                   tessel::connector::ConnectionResult result, FrameCounters counters,
                   std::optional<std::uint16_t> rdpdr_channel_id = {});

// A new image for a desktop of `width` x `height`, in the session's pixel format (RGBA: tiles
// on frameCh carry RGBA bytes unchanged).
[[nodiscard]] tessel::session::DecodedImage make_session_image(std::uint16_t width,
                                                               std::uint16_t height);

// The largest side a granted, reactivated or reset desktop may have.
inline constexpr std::uint32_t MAX_DESKTOP_SIDE = 8192;
// InternalError "desktop size {}x{} exceeds 8192x8192" when a side passes the limit.
[[nodiscard]] std::expected<void, command::CommandError> check_desktop_size(std::uint32_t width,
                                                                            std::uint32_t height);

}  // namespace tolvarin::rdp::session
