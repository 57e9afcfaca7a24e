// An open remote file used as a byte stream: reads become READ requests one at a time,
// writes become WRITE requests pipelined without waiting for replies (at most
// max_inflight_writes unacknowledged), a seek from the end asks for the size, a flush waits for
// every write and syncs when the server offers it, and a shutdown closes the handle. Failures are
// IoError values, as a local file's are.
//
// An SftpFile belongs to one task at a time; operations of one kind must not overlap. A wait
// that is cancelled leaves the handle usable: the position moves only when data arrives or a
// WRITE is queued. Each WRITE's reply is awaited at most the session's request timeout after
// its frame was written; an expired or cancelled acknowledgement wait gives that write up as
// failed.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "corvash/sftp/error.hpp"
#include "corvash/sftp/packet.hpp"
#include "corvash/sftp/raw_session.hpp"

namespace corvash::sftp {

// The extension record negotiated at session start and copied into every file.
struct ExtensionRecord {
    // Absent when the server announced no limits (no limits request was made).
    std::optional<ServerLimits> limits;
    std::uint64_t max_inflight_writes = 8;
    // Sizes requests when the server gave no read or write limit.
    std::uint32_t max_packet = 262'144;
    bool hardlink = false;
    bool fsync = false;
    bool statvfs = false;
    bool posix_rename = false;
};

struct SeekFrom {
    enum class Origin { Start, Current, End };
    Origin origin = Origin::Start;
    std::int64_t offset = 0;  // Start: taken as unsigned
    [[nodiscard]] static SeekFrom start(std::uint64_t n) {
        return {Origin::Start, static_cast<std::int64_t>(n)};
    }
    [[nodiscard]] static SeekFrom current(std::int64_t k) { return {Origin::Current, k}; }
    [[nodiscard]] static SeekFrom end(std::int64_t k) { return {Origin::End, k}; }
};

class SftpFile {
  public:
    SftpFile(std::shared_ptr<RawSftpSession> raw, Handle handle, ExtensionRecord record);
    SftpFile(SftpFile&&) noexcept = default;
    SftpFile& operator=(SftpFile&&) = delete;
    SftpFile(const SftpFile&) = delete;
    SftpFile& operator=(const SftpFile&) = delete;
    // A file not shut down is closed by a task of its own: its outstanding writes are
    // drained and a CLOSE is sent, whose Ok lowers the session's open-handle count.
    ~SftpFile();

    // Reads up to into.size() bytes at the position (one READ of at most one request's
    // length). 0 is the end of the file (or an empty span). A DATA reply longer than asked
    // for is an error and moves nothing.
    asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> into);
    // Queues one WRITE of at most one request's length and returns the bytes taken. Waits
    // for the oldest reply when max_inflight_writes are already unacknowledged, and for the
    // stream when this handle's previous frame is not yet written (so at most one frame
    // waits behind the one being written; the data is copied, the caller's buffer is free
    // on return).
    asio::awaitable<std::expected<std::size_t, IoError>> write_some(
        std::span<const std::uint8_t> from);
    // write_some until everything is queued (not yet acknowledged: flush for that).
    asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> from);
    // Moves the position; from the end asks the server for the size (FSTAT).
    asio::awaitable<std::expected<std::uint64_t, IoError>> seek(SeekFrom to);
    // Waits for every outstanding write; then "fsync@openssh.com" when the server offers it.
    asio::awaitable<std::expected<void, IoError>> flush();
    // Waits for every outstanding write, then closes the handle. A failed write reply is
    // returned and leaves the file open; once the CLOSE has completed the file is closed.
    asio::awaitable<std::expected<void, IoError>> shutdown();

    [[nodiscard]] std::uint64_t position() const { return position_; }
    [[nodiscard]] const Handle& handle() const { return handle_; }
    [[nodiscard]] bool closed() const { return closed_; }
    [[nodiscard]] std::size_t outstanding_writes() const { return outstanding_.size(); }
    // The length of one READ into `room` bytes (the server's read limit, but never more than
    // a reply within max_packet carries), and of one WRITE of `offered` bytes (the server's
    // write limit, but never a frame above max_packet).
    [[nodiscard]] std::size_t read_request_len(std::size_t room) const;
    [[nodiscard]] std::size_t write_request_len(std::size_t offered) const;

  private:
    // Waits for the oldest outstanding write and judges its reply, at most the request
    // timeout from when the writer has written its frame.
    asio::awaitable<std::expected<void, IoError>> take_oldest_write();
    asio::awaitable<std::expected<void, IoError>> drain_writes();

    std::shared_ptr<RawSftpSession> raw_;
    Handle handle_;
    ExtensionRecord record_;
    std::uint64_t position_ = 0;
    std::deque<PendingReply> outstanding_;
    bool closed_ = false;
};

}  // namespace corvash::sftp
