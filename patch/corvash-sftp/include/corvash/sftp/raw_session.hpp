// The request layer of one SFTP session: a writer task and a reader task own the two
// directions of the stream; callers take a request id, register a one-shot reply slot under
// it, queue the encoded frame and await the slot. Replies are matched by id alone, in any
// order.
//
//   caller ──send_request──▶ table[id] = slot, queue ◀── writer task ──▶ stream
//   caller ◀──slot── table.take(id) ◀── reader task ◀── stream
//
// Thread safety: every member may be called from any thread and any number of tasks at once.
// The two tasks run on a strand of the stream's executor.
//
// Ending: when either task ends (close marker, end of stream, write error, a frame above the
// inbound limit) the other is stopped, every request still waiting fails at once with
// UnexpectedBehavior "session closed", and every later request fails the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvash/sftp/attributes.hpp"
#include "corvash/sftp/error.hpp"
#include "corvash/sftp/packet.hpp"
#include "corvash/sftp/stream.hpp"

namespace corvash::sftp {

// A reply slot's value: the reply packet, or the error routing put there.
using Reply = std::expected<Packet, client::Error>;

// The server's limits; absent means unchecked.
struct ServerLimits {
    std::optional<std::uint64_t> max_packet_len = std::nullopt;
    std::optional<std::uint64_t> max_read_len = std::nullopt;
    std::optional<std::uint64_t> max_write_len = std::nullopt;
    std::optional<std::uint64_t> max_open_handles = std::nullopt;
    friend bool operator==(const ServerLimits&, const ServerLimits&) = default;
};

struct RawSessionOptions {
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    // The largest frame the reader accepts (its length field). OpenSSH's server refuses
    // requests above 256 KiB itself; a reply may exceed that by the DATA/NAME header, so a
    // small margin is allowed. Anything larger ends the session instead of being allocated.
    std::size_t max_inbound_frame = 262'144 + 1024;
    // The first request id handed out (tests start near the wrap-around).
    std::uint32_t first_request_id = 1;
    // WRITE bytes that may wait in the writer queue before a further WRITE waits for room.
    // A request queued in order behind a long backlog of data that the stream cannot take yet
    // (the SSH channel's window is full) waits as long as the data does; with a short backlog
    // the data waits in its writers instead. Requests queued AheadOfWrites pass the backlog.
    std::size_t write_backlog = 128 * 1024;
};

// One entry of a NAME reply to READDIR.
struct DirEntry {
    std::string filename;
    std::string longname;
    FileAttributes attrs;
};

namespace detail {
struct Core;
struct Slot;
struct SentMark;
}  // namespace detail

// The receiving end of a reply slot. Destroying it before the reply has been taken removes
// the request from the table (a caller that stops waiting leaves nothing behind); the late
// reply is then reported as one for an unknown recipient.
class PendingReply {
  public:
    PendingReply(std::shared_ptr<detail::Core> core, std::optional<std::uint32_t> key,
                 std::shared_ptr<detail::Slot> slot, std::shared_ptr<detail::SentMark> sent = {});
    PendingReply(PendingReply&& other) noexcept;
    PendingReply& operator=(PendingReply&& other) noexcept;
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply();

    // Waits for the reply with no time limit. A slot released empty gives UnexpectedBehavior
    // "sender dropped". Call at most once.
    asio::awaitable<Reply> wait();
    // Waits at most `limit`; on expiry the request leaves the table and the result is Timeout.
    asio::awaitable<Reply> wait_for(std::chrono::milliseconds limit);
    // Waits until the writer task has finished with the request's frame: written whole, or
    // dropped because the session ended. Only WRITE requests are tracked; for others it
    // returns at once. False when the wait itself was cancelled.
    asio::awaitable<bool> wait_written();

    [[nodiscard]] std::optional<std::uint32_t> key() const { return key_; }
    // True until a wait has taken the reply (or the slot's release).
    [[nodiscard]] bool pending() const { return slot_ != nullptr; }

  private:
    void abandon();

    std::shared_ptr<detail::Core> core_;
    std::optional<std::uint32_t> key_;
    std::shared_ptr<detail::Slot> slot_;
    std::shared_ptr<detail::SentMark> sent_;
};

// Where a request joins the writer queue. In order: behind everything queued. Ahead of writes:
// before every frame queued in order, so that a small request is not held behind WRITE data
// that the stream cannot take yet. Only for a request whose effect cannot depend on a WRITE
// still queued: an OPEN that does not truncate, or a CLOSE of a handle whose writes have all
// been answered.
enum class QueueOrder { InOrder, AheadOfWrites };

// What INIT returns: the server's VERSION.
struct VersionInfo {
    std::uint32_t version = 0;
    Extensions extensions;
};

class RawSftpSession {
  public:
    // Starts the client on the stream: spawns the writer and reader tasks on a strand of the
    // stream's executor. No request is sent; INIT is the caller's first request.
    [[nodiscard]] static std::shared_ptr<RawSftpSession> create(std::unique_ptr<ByteStream> stream,
                                                                RawSessionOptions options = {});
    // For create() only: the state it takes is private to the library.
    explicit RawSftpSession(std::shared_ptr<detail::Core> core);
    // Queues the close marker (ignored when already closed).
    ~RawSftpSession();
    RawSftpSession(const RawSftpSession&) = delete;
    RawSftpSession& operator=(const RawSftpSession&) = delete;

    // Returns the next id and adds 1, wrapping from 4,294,967,295 to 0.
    [[nodiscard]] std::uint32_t next_request_id();

    // Encodes and queues a request, registered under `id` (absent for INIT). Fails with
    // "session closed" once the tasks have ended, and with Limited "packet exceeds server
    // limit" when the frame is longer than the server's maximum packet length; in both cases
    // nothing is registered or sent. A request already registered under the same id is
    // released ("sender dropped").
    [[nodiscard]] std::expected<PendingReply, client::Error> send_request(
        std::optional<std::uint32_t> id, const Packet& packet,
        QueueOrder order = QueueOrder::InOrder);
    // The same for a frame already encoded (length included).
    [[nodiscard]] std::expected<PendingReply, client::Error> send_frame(
        std::optional<std::uint32_t> id, Bytes frame);
    // send_request at once, then an awaitable that waits at most the request timeout. Does
    // not judge the reply's kind.
    [[nodiscard]] asio::awaitable<Reply> send_and_wait(std::optional<std::uint32_t> id,
                                                       const Packet& packet,
                                                       QueueOrder order = QueueOrder::InOrder);

    // Puts the close marker into the writer queue: frames queued before it are still
    // written, then the write direction is shut down and the session ends. Fails with
    // UnexpectedBehavior "SendError: channel closed" when the writer has already ended.
    [[nodiscard]] std::expected<void, client::Error> close();
    // True once the writer and reader have stopped (or are stopping).
    [[nodiscard]] bool is_closed() const;
    // Completes once both tasks have ended.
    asio::awaitable<void> wait_closed();

    // Limits are set once by session start, before other requests run.
    void set_limits(const ServerLimits& limits);
    [[nodiscard]] ServerLimits limits() const;
    [[nodiscard]] std::optional<std::uint32_t> version() const;
    [[nodiscard]] std::uint64_t open_handles() const;
    [[nodiscard]] std::chrono::milliseconds request_timeout() const;
    // Requests waiting for their reply (for tests and diagnostics).
    [[nodiscard]] std::size_t pending_requests() const;
    [[nodiscard]] asio::any_io_executor get_executor() const;

    // Typed operations. Each takes an id, sends the request, waits at most the request
    // timeout and accepts only the reply kind that answers it: a STATUS that is not success
    // becomes client::Error Status; any other reply becomes UnexpectedPacket. The end of a
    // file or directory is the Status error with code Eof.
    asio::awaitable<std::expected<VersionInfo, client::Error>> init();
    // Refused with Limited "handle limit reached" when the server's open-handle limit is
    // reached; a HANDLE reply counts one more open handle. An OPEN that does not truncate goes
    // ahead of queued writes.
    asio::awaitable<std::expected<Handle, client::Error>> open(std::string path,
                                                               std::uint32_t flags,
                                                               FileAttributes attrs);
    // A STATUS Ok counts one handle less (never below zero). AheadOfWrites only when every
    // write of the handle has been answered.
    asio::awaitable<std::expected<void, client::Error>> close_handle(
        Handle handle, QueueOrder order = QueueOrder::InOrder);
    // Refused with Limited "read limit reached" above the server's maximum read length.
    asio::awaitable<std::expected<Bytes, client::Error>> read(Handle handle, std::uint64_t offset,
                                                              std::uint32_t len);
    // Queues a WRITE without waiting (the caller checks the STATUS). Refused with Limited
    // "write limit reached" above the server's maximum write length.
    [[nodiscard]] std::expected<PendingReply, client::Error> write(
        std::span<const std::uint8_t> handle, std::uint64_t offset,
        std::span<const std::uint8_t> data);
    // "Handle limit reached" when the open-handle limit is reached.
    asio::awaitable<std::expected<Handle, client::Error>> opendir(std::string path);
    asio::awaitable<std::expected<std::vector<DirEntry>, client::Error>> readdir(Handle handle);
    asio::awaitable<std::expected<void, client::Error>> remove(std::string path);
    asio::awaitable<std::expected<void, client::Error>> mkdir(std::string path,
                                                              FileAttributes attrs);
    asio::awaitable<std::expected<void, client::Error>> rmdir(std::string path);
    asio::awaitable<std::expected<FileAttributes, client::Error>> stat(std::string path);
    asio::awaitable<std::expected<FileAttributes, client::Error>> lstat(std::string path);
    asio::awaitable<std::expected<FileAttributes, client::Error>> fstat(Handle handle);
    asio::awaitable<std::expected<void, client::Error>> setstat(std::string path,
                                                                FileAttributes attrs);
    asio::awaitable<std::expected<void, client::Error>> rename(std::string from, std::string to);
    // The "posix-rename@openssh.com" request: old and new path as two strings.
    asio::awaitable<std::expected<void, client::Error>> posix_rename(std::string from,
                                                                     std::string to);
    // The canonical absolute form of a path (the first NAME entry).
    asio::awaitable<std::expected<std::string, client::Error>> realpath(std::string path);
    // The "limits@openssh.com" request. A STATUS Ok is UnexpectedPacket; a reply too short
    // for the four values is UnexpectedBehavior with the decoder's text. Zeros stay zeros
    // here; session start turns them into absent limits.
    asio::awaitable<std::expected<ServerLimits, client::Error>> limits_request();
    // The "fsync@openssh.com" request for an open file.
    asio::awaitable<std::expected<void, client::Error>> fsync(Handle handle);

    // Counts a handle closed by a STATUS Ok that arrived outside close_handle.
    void note_handle_closed();
    // Waits while more than the options' write backlog of WRITE bytes is queued and not yet
    // written. False when the wait itself was cancelled.
    asio::awaitable<bool> wait_write_room();

  private:
    [[nodiscard]] std::optional<client::Error> check_handle_limit(const char* text) const;
    // track_sent: the reply also tells when the writer is done with the frame.
    [[nodiscard]] std::expected<PendingReply, client::Error> send_frame(
        std::optional<std::uint32_t> id, Bytes frame, bool track_sent,
        QueueOrder order = QueueOrder::InOrder);

    std::shared_ptr<detail::Core> core_;
};

}  // namespace corvash::sftp
