// The remote file handle: sequential reads, pipelined writes, seeking, flushing, closing.
#include "corvash/sftp/file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace corvash::sftp {

namespace {

// READ header in a DATA reply's frame length: type, id and the data's count.
constexpr std::size_t kReadReplyOverhead = 9;
// Frames of one handle that may wait in the writer queue behind the one being written. One
// is enough for the writer never to wait on the caller; more only hold memory, and on a
// Unix socket of the default size more did not measure faster.
constexpr std::size_t kFramesQueuedAhead = 1;

IoError before_start() {
    return IoError::other("cannot move file pointer before the beginning");
}

// Closes a file that was released without a shutdown. The CLOSE is queued at once, behind
// the writes already sent; the replies are still taken so the open-handle count stays true.
asio::awaitable<void> release_handle(std::shared_ptr<RawSftpSession> raw, Handle handle,
                                     std::deque<PendingReply> writes) {
    std::uint32_t id = raw->next_request_id();
    auto close = raw->send_request(id, packet::Close{id, std::move(handle)});
    for (auto& w : writes) (void)co_await w.wait();
    if (!close) co_return;
    auto reply = co_await close->wait();
    if (!reply) co_return;
    auto* status = std::get_if<packet::Status>(&*reply);
    if (status && status->status_code == SftpStatusCode::Ok) raw->note_handle_closed();
}

}  // namespace

SftpFile::SftpFile(std::shared_ptr<RawSftpSession> raw, Handle handle, ExtensionRecord record)
    : raw_(std::move(raw)), handle_(std::move(handle)), record_(std::move(record)) {}

SftpFile::~SftpFile() {
    if (!raw_ || closed_) return;
    asio::co_spawn(raw_->get_executor(),
                   release_handle(raw_, std::move(handle_), std::move(outstanding_)),
                   asio::detached);
}

std::size_t SftpFile::read_request_len(std::size_t room) const {
    // The reply must fit the packet size too: a server whose read limit is larger than the
    // frames the reader accepts would otherwise answer with a frame that ends the session.
    std::uint64_t len =
        record_.max_packet >= kReadReplyOverhead ? record_.max_packet - kReadReplyOverhead : 0;
    if (record_.limits && record_.limits->max_read_len) {
        len = std::min(len, *record_.limits->max_read_len);
    }
    len = std::min<std::uint64_t>(len, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::size_t>(std::min<std::uint64_t>(len, room));
}

std::size_t SftpFile::write_request_len(std::size_t offered) const {
    // A full WRITE must fit the packet limit whole: its frame adds the header fields and the
    // handle to the data.
    std::size_t overhead = kWriteFrameOverhead + handle_.size();
    std::uint64_t len = record_.max_packet > overhead ? record_.max_packet - overhead : 0;
    if (record_.limits && record_.limits->max_write_len) {
        len = std::min(len, *record_.limits->max_write_len);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(len, offered));
}

asio::awaitable<std::expected<std::size_t, IoError>> SftpFile::read_some(
    std::span<std::uint8_t> into) {
    std::size_t want = read_request_len(into.size());
    if (want == 0) co_return 0;
    auto data = co_await raw_->read(handle_, position_, static_cast<std::uint32_t>(want));
    if (!data) {
        if (data.error().is_status(SftpStatusCode::Eof)) co_return 0;
        co_return std::unexpected(IoError::from_client(data.error()));
    }
    if (data->size() > want) {
        // More than was asked for cannot be placed in the caller's buffer.
        co_return std::unexpected(IoError::other("server sent more data than requested"));
    }
    std::memcpy(into.data(), data->data(), data->size());
    position_ += data->size();
    co_return data->size();
}

asio::awaitable<std::expected<void, IoError>> SftpFile::take_oldest_write() {
    if (outstanding_.empty()) co_return std::expected<void, IoError>{};
    // The time limit starts once the frame is on the stream: a WRITE queued behind a slow
    // stream has not yet had its chance to be answered.
    if (!co_await outstanding_.front().wait_written()) {
        co_return std::unexpected(IoError::other("write acknowledgement wait cancelled"));
    }
    auto reply = co_await outstanding_.front().wait_for(raw_->request_timeout());
    if (outstanding_.front().pending()) {
        // The wait itself was cancelled; the reply is still to come.
        co_return std::unexpected(IoError::other("write acknowledgement wait cancelled"));
    }
    outstanding_.pop_front();
    if (!reply) {
        if (reply.error().kind == client::Error::Kind::UnexpectedBehavior &&
            reply.error().text == "sender dropped") {
            co_return std::unexpected(IoError{IoError::Kind::BrokenPipe, "write channel closed"});
        }
        co_return std::unexpected(IoError::from_client(reply.error()));
    }
    if (auto* s = std::get_if<packet::Status>(&*reply)) {
        if (s->status_code == SftpStatusCode::Ok) co_return std::expected<void, IoError>{};
        co_return std::unexpected(IoError::other(s->error_message));
    }
    co_return std::unexpected(IoError::other("unexpected response packet"));
}

asio::awaitable<std::expected<void, IoError>> SftpFile::drain_writes() {
    while (!outstanding_.empty()) {
        auto r = co_await take_oldest_write();
        if (!r) co_return r;
    }
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<std::size_t, IoError>> SftpFile::write_some(
    std::span<const std::uint8_t> from) {
    if (from.empty()) co_return 0;
    while (outstanding_.size() >= record_.max_inflight_writes) {
        auto r = co_await take_oldest_write();
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    // Pace to the stream: the caller then reads its next data while the stream is full, not
    // when it has drained, and the writer still has the next frame at hand.
    if (outstanding_.size() > kFramesQueuedAhead) {
        auto& older = outstanding_[outstanding_.size() - 1 - kFramesQueuedAhead];
        if (!co_await older.wait_written()) {
            co_return std::unexpected(IoError::other("write wait cancelled"));
        }
    }
    if (!co_await raw_->wait_write_room()) {
        co_return std::unexpected(IoError::other("write wait cancelled"));
    }
    std::size_t n = write_request_len(from.size());
    if (n == 0 && !from.empty()) {
        co_return std::unexpected(IoError::other("packet limit leaves no room for data"));
    }
    auto handle = std::span(reinterpret_cast<const std::uint8_t*>(handle_.data()), handle_.size());
    auto pending = raw_->write(handle, position_, from.first(n));
    if (!pending) co_return std::unexpected(IoError::from_client(pending.error()));
    position_ += n;
    outstanding_.push_back(std::move(*pending));
    co_return n;
}

asio::awaitable<std::expected<void, IoError>> SftpFile::write_all(
    std::span<const std::uint8_t> from) {
    while (!from.empty()) {
        auto n = co_await write_some(from);
        if (!n) co_return std::unexpected(std::move(n.error()));
        from = from.subspan(*n);
    }
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<std::uint64_t, IoError>> SftpFile::seek(SeekFrom to) {
    switch (to.origin) {
        case SeekFrom::Origin::Start:
            position_ = static_cast<std::uint64_t>(to.offset);
            co_return position_;
        case SeekFrom::Origin::Current: {
            std::int64_t sum = static_cast<std::int64_t>(position_) + to.offset;
            if (sum < 0) co_return std::unexpected(before_start());
            position_ = static_cast<std::uint64_t>(sum);
            co_return position_;
        }
        case SeekFrom::Origin::End: {
            auto attrs = co_await raw_->fstat(handle_);
            if (!attrs) co_return std::unexpected(IoError::from_client(attrs.error()));
            if (!attrs->size) co_return std::unexpected(IoError::other("file size unknown"));
            std::int64_t sum = static_cast<std::int64_t>(*attrs->size) + to.offset;
            if (sum < 0) co_return std::unexpected(before_start());
            position_ = static_cast<std::uint64_t>(sum);
            co_return position_;
        }
    }
    co_return position_;
}

asio::awaitable<std::expected<void, IoError>> SftpFile::flush() {
    auto drained = co_await drain_writes();
    if (!drained) co_return drained;
    if (!record_.fsync) co_return std::expected<void, IoError>{};
    auto r = co_await raw_->fsync(handle_);
    if (!r) co_return std::unexpected(IoError::from_client(r.error()));
    co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> SftpFile::shutdown() {
    if (closed_) co_return std::expected<void, IoError>{};
    auto drained = co_await drain_writes();
    if (!drained) co_return drained;
    // Every write of this handle has been answered, so the CLOSE may pass other handles' data.
    auto r = co_await raw_->close_handle(handle_, QueueOrder::AheadOfWrites);
    closed_ = true;
    if (!r) co_return std::unexpected(IoError::from_client(r.error()));
    co_return std::expected<void, IoError>{};
}

}  // namespace corvash::sftp
