// The I/O actor: after the connection sequence, the one owner of the session's transport.
// It hands every received frame (or read error) in arrival order to the session through the
// PDU channel (bounded: 1,024 results, so it stops reading when the session falls behind),
// and writes the byte vectors of the write queue (unbounded) in queue order.
//
// Reading and writing run as two coroutines of the actor on one executor (the session task
// spawns the actor on a strand): a read in flight is never cancelled to let a write through,
// so no frame can be lost between a finished read and a cancellation, and our answers still
// reach the server while the session is not reading. The transport allows one read and one
// write pending at once.
//
// It ends when the write queue is closed and drained, when a write fails (warning "io actor:
// write failed, id: {}, err: {:#}") or when the PDU receiver is gone. After a read error it
// forwards that error once and reads no more; writes go on until one of the above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/wake_token.hpp"
#include "tessel/async/framed.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view IO_ACTOR_TARGET = "tolvarin_desktop_lib::rdp::session::io_actor";
inline constexpr std::size_t PDU_CHANNEL_CAPACITY = 1024;

// One read result: a whole frame with its kind, or the read's error.
using PduResult = std::expected<tessel::async::Pdu, tessel::stream::IoError>;

namespace detail {
using PduChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PduResult)>;
struct WriteQueueState {
    explicit WriteQueueState(const boost::asio::any_io_executor& ex) : wake(ex) {}
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    // The queue is always looked at after a wake.
    core::WakeToken wake;
    void notify() { wake.notify(); }
};
}  // namespace detail

class PduReceiver {
  public:
    explicit PduReceiver(std::shared_ptr<detail::PduChannel> ch) : ch_(std::move(ch)) {}
    PduReceiver(PduReceiver&&) noexcept = default;
    PduReceiver& operator=(PduReceiver&&) noexcept = default;
    ~PduReceiver();
    // The next result; none once the actor has ended and everything queued was taken.
    [[nodiscard]] boost::asio::awaitable<std::optional<PduResult>> recv();
    [[nodiscard]] std::optional<PduResult> try_recv();

  private:
    std::shared_ptr<detail::PduChannel> ch_;
};

class PduSender {
  public:
    explicit PduSender(std::shared_ptr<detail::PduChannel> ch) : ch_(std::move(ch)) {}
    PduSender(PduSender&&) noexcept = default;
    PduSender& operator=(PduSender&&) noexcept = default;
    ~PduSender();
    // Waits while the channel is full; false when the receiver is gone.
    [[nodiscard]] boost::asio::awaitable<bool> send(PduResult result);

  private:
    std::shared_ptr<detail::PduChannel> ch_;
};

[[nodiscard]] std::pair<PduSender, PduReceiver> make_pdu_channel(
    const boost::asio::any_io_executor& ex, std::size_t capacity = PDU_CHANNEL_CAPACITY);

class WriteQueueSender {
  public:
    explicit WriteQueueSender(std::shared_ptr<detail::WriteQueueState> s);
    WriteQueueSender(const WriteQueueSender& o);
    WriteQueueSender& operator=(const WriteQueueSender&) = delete;
    WriteQueueSender(WriteQueueSender&& o) noexcept : state_(std::move(o.state_)) {}
    ~WriteQueueSender();
    // Never waits; false once the actor has ended.
    [[nodiscard]] bool push(std::vector<std::uint8_t> bytes) const;

  private:
    std::shared_ptr<detail::WriteQueueState> state_;
};

class WriteQueueReceiver {
  public:
    explicit WriteQueueReceiver(std::shared_ptr<detail::WriteQueueState> s)
        : state_(std::move(s)) {}
    WriteQueueReceiver(WriteQueueReceiver&&) noexcept = default;
    ~WriteQueueReceiver();
    [[nodiscard]] const std::shared_ptr<detail::WriteQueueState>& state() const noexcept {
        return state_;
    }

  private:
    std::shared_ptr<detail::WriteQueueState> state_;
};

[[nodiscard]] std::pair<WriteQueueSender, WriteQueueReceiver> make_write_queue(
    const boost::asio::any_io_executor& ex);

// Runs until one of its ends; everything moved in is released on return.
[[nodiscard]] boost::asio::awaitable<void> io_actor(std::unique_ptr<tessel::async::Framed> framed,
                                                    std::string session_id, PduSender pdus,
                                                    WriteQueueReceiver writes);

}  // namespace tolvarin::rdp::session
