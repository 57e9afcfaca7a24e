// The messages from the RDP commands to a session's loop and the channel that carries them:
// unbounded, many senders, one receiver, in push order. Sending never waits; it fails only once
// the loop has dropped its end. Messages with a reply carry the sending end of a one-shot slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/oneshot.hpp"
#include "core/wake_token.hpp"
#include "rdp/connection/session_error.hpp"
#include "rdp/connection/session_seams.hpp"
#include "tessel/input/database.hpp"

namespace tolvarin::rdp {

// The reply of a Resize or DriveUnmount: done, or the session's error.
using CommandReply = core::OneShot<std::expected<void, RdpSessionError>>;

struct SessionCommand {
    // Input operations in the order they are to be applied.
    struct Input {
        std::vector<tessel::input::InputOperation> operations;
    };
    struct ReleaseInputs {};
    struct Resize {
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        double scale_factor = 1.0;
        CommandReply::Sender reply;
    };
    struct DriveMount {
        std::filesystem::path path;
        MountReply::Sender reply;
    };
    struct DriveUnmount {
        std::uint32_t device_id = 0;
        CommandReply::Sender reply;
    };
    using Message = std::variant<Input, ReleaseInputs, Resize, DriveMount, DriveUnmount>;

    Message message;
};

namespace detail {
struct CommandQueue {
    explicit CommandQueue(const boost::asio::any_io_executor& ex) : wake(ex) {}
    std::mutex mutex;
    std::deque<SessionCommand> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    // The queue is looked at again after each wake.
    core::WakeToken wake;
    void notify() { wake.notify(); }
};
}  // namespace detail

class SessionCommandSender {
  public:
    SessionCommandSender() = default;
    explicit SessionCommandSender(std::shared_ptr<detail::CommandQueue> q);
    SessionCommandSender(const SessionCommandSender& other);
    SessionCommandSender& operator=(const SessionCommandSender& other);
    SessionCommandSender(SessionCommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}
    SessionCommandSender& operator=(SessionCommandSender&& other) noexcept;
    ~SessionCommandSender();

    // Queues `command`; gives it back when the receiver is gone (its reply slot still inside).
    [[nodiscard]] std::optional<SessionCommand> send(SessionCommand command) const;

  private:
    void drop();
    std::shared_ptr<detail::CommandQueue> queue_;
};

class SessionCommandReceiver {
  public:
    SessionCommandReceiver() = default;
    explicit SessionCommandReceiver(std::shared_ptr<detail::CommandQueue> q)
        : queue_(std::move(q)) {}
    SessionCommandReceiver(SessionCommandReceiver&&) noexcept = default;
    SessionCommandReceiver& operator=(SessionCommandReceiver&& other) noexcept;
    SessionCommandReceiver(const SessionCommandReceiver&) = delete;
    SessionCommandReceiver& operator=(const SessionCommandReceiver&) = delete;
    // Closes the channel: later sends fail, queued commands (and their reply slots) are dropped.
    ~SessionCommandReceiver();

    struct Polled {
        std::optional<SessionCommand> command;
        bool closed = false;  // no command and no sender left
    };
    // Takes the next command without waiting.
    [[nodiscard]] Polled try_recv();
    // Whether try_recv would give a command or report the channel closed.
    [[nodiscard]] bool ready() const;
    // Waits until ready() holds, taking nothing (for a biased select over several sources).
    // Cancellation ends the wait.
    [[nodiscard]] boost::asio::awaitable<void> wait_ready();
    // The next command; none once every sender is gone and the queue is empty.
    [[nodiscard]] boost::asio::awaitable<std::optional<SessionCommand>> recv();

  private:
    void close();
    std::shared_ptr<detail::CommandQueue> queue_;
};

[[nodiscard]] std::pair<SessionCommandSender, SessionCommandReceiver> make_command_channel(
    const boost::asio::any_io_executor& ex);

}  // namespace tolvarin::rdp
