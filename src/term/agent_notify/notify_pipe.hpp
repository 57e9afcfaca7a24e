// A local terminal's notification socket (standing in for its inbound named pipe): programs in
// the terminal connect, write one frame and close; valid frames go, byte for byte, into a
// queue of 8 that the terminal forwards to its output channel.
//
//     client                        reader                       terminal
//       | connect, ESC]777;tolv-ai-notify;v=1;<token>BEL, close   |
//       | ------------------------->  | check (27..8,199 bytes)   |
//       |                             | -- frame (queue of 8) --> | one raw channel message
//
// One client is served at a time; the next ones wait in the listen backlog (where a named pipe
// would answer "busy"). Only this user's processes are read. Nothing is ever written back.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace tolvarin::platform {
class LocalListener;
}

namespace tolvarin::term::agent_notify {

// The Windows form of a notification pipe's name; the socket is <private runtime
// dir>/tolvarin-agent-notify-<uuid>.
inline constexpr std::string_view kWindowsPipePrefix = R"(\\.\pipe\tolvarin-agent-notify-)";
inline constexpr std::string_view kLogTarget =
    "tolvarin_desktop_lib::term::agent_notify::windows_pipe";
// At most this many bytes of one client are read and judged.
inline constexpr std::size_t kMaxRead = 8'200;
inline constexpr std::size_t kMinFrame = 27;
inline constexpr std::size_t kMaxFrame = 8'199;
inline constexpr std::size_t kQueueFrames = 8;

// Whether `bytes` is one valid frame: ESC "]777;" "tolv-ai-notify" ";v=1;", a token of ASCII
// letters, digits, "_" and "-", then BEL; 27 to 8,199 bytes in all.
[[nodiscard]] bool valid_frame(std::string_view bytes);

// Frames from the reader to the terminal. The reader's last message carries
// boost::asio::error::eof and no bytes: the queue has ended, after every frame before it
// (closing the channel would drop frames still buffered). The receiving side closes the
// channel when it stops taking frames; the reader then ends.
using FrameQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The stop signal: stop() (or dropping the last StopSource) ends the reader.
class StopSource {
  public:
    explicit StopSource(const boost::asio::any_io_executor& ex);
    StopSource(StopSource&&) noexcept = default;
    StopSource& operator=(StopSource&&) noexcept = default;
    ~StopSource();
    void stop();
    // What the reader watches; copies share the signal.
    class Watch {
      public:
        // Completes once the signal was given (at once when it was given before).
        [[nodiscard]] boost::asio::awaitable<void> wait() const;
        [[nodiscard]] bool stopped() const;

      private:
        friend class StopSource;
        struct State;
        std::shared_ptr<State> state_;
    };
    [[nodiscard]] Watch watch() const;

  private:
    std::shared_ptr<Watch::State> state_;
};

// A listening notification socket.
struct PipeServer {
    std::shared_ptr<platform::LocalListener> listener;  // owns the path; removes it at the end
    std::shared_ptr<boost::asio::local::stream_protocol::acceptor> acceptor;
    std::string path;
};

// Listens at the path that `name` (the Windows form) maps to. `first_instance`: fail when the
// name exists already, as the first instance of a pipe does. Errors: "create agent
// notification pipe `<name>`: " followed by the cause.
[[nodiscard]] std::expected<PipeServer, std::string> create_pipe_server(
    const boost::asio::any_io_executor& ex, std::string_view name, bool first_instance);

// Serves clients until the stop signal, an accept failure, or the queue's receiver going
// away. Each client: read until its end (at most 8,200 bytes, watching the stop signal), check,
// queue a valid frame (waiting for room). Warnings go to kLogTarget. At the end the socket
// file is removed and the end-of-queue message sent (unless the receiver is gone).
[[nodiscard]] boost::asio::awaitable<void> pipe_reader(PipeServer server, std::string name,
                                                       std::shared_ptr<FrameQueue> frames,
                                                       StopSource::Watch stop);

}  // namespace tolvarin::term::agent_notify
