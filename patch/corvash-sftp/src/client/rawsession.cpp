// The request layer: sending, waiting with the request timeout, and one typed operation per
// SFTP request with its reply rule and the server limits it enforces.
#include "corvash/sftp/raw_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/core.hpp"
#include "corvash/sftp/log.hpp"

namespace corvash::sftp {

namespace {

client::Error status_error(const packet::Status& s) {
    return client::Error::from_status(
        StatusReply{s.id, s.status_code, s.error_message, s.language_tag});
}

// A reply whose success is a STATUS Ok.
std::expected<void, client::Error> expect_ok(Reply r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto* s = std::get_if<packet::Status>(&*r)) {
        if (s->status_code == SftpStatusCode::Ok) return {};
        return std::unexpected(status_error(*s));
    }
    return std::unexpected(client::Error::unexpected_packet());
}

// A reply whose success is the kind T: every STATUS, Ok included, is a Status error.
template <class T>
std::expected<T, client::Error> expect_kind(Reply r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto* s = std::get_if<packet::Status>(&*r)) return std::unexpected(status_error(*s));
    if (auto* t = std::get_if<T>(&*r)) return std::move(*t);
    return std::unexpected(client::Error::unexpected_packet());
}

// The common shapes of a typed request. The request is a named object of the caller's frame:
// g++ 12 mishandles a converted temporary inside a co_await expression.
asio::awaitable<std::expected<void, client::Error>> ask_ok(RawSftpSession& raw, std::uint32_t id,
                                                           const Packet& request) {
    Reply reply = co_await raw.send_and_wait(id, request);
    co_return expect_ok(std::move(reply));
}

asio::awaitable<std::expected<FileAttributes, client::Error>> ask_attrs(RawSftpSession& raw,
                                                                        std::uint32_t id,
                                                                        const Packet& request) {
    Reply reply = co_await raw.send_and_wait(id, request);
    auto r = expect_kind<packet::Attrs>(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(r->attrs);
}

std::optional<std::uint64_t> limit_of(const std::atomic<std::uint64_t>& v) {
    std::uint64_t n = v.load();
    if (n == 0) return std::nullopt;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PendingReply

PendingReply::PendingReply(std::shared_ptr<detail::Core> core, std::optional<std::uint32_t> key,
                           std::shared_ptr<detail::Slot> slot,
                           std::shared_ptr<detail::SentMark> sent)
    : core_(std::move(core)), key_(key), slot_(std::move(slot)), sent_(std::move(sent)) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : core_(std::move(other.core_)),
      key_(other.key_),
      slot_(std::move(other.slot_)),
      sent_(std::move(other.sent_)) {}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
    if (this != &other) {
        abandon();
        core_ = std::move(other.core_);
        key_ = other.key_;
        slot_ = std::move(other.slot_);
        sent_ = std::move(other.sent_);
    }
    return *this;
}

PendingReply::~PendingReply() {
    abandon();
}

void PendingReply::abandon() {
    if (slot_ && core_) core_->table.remove_if(detail::key_of(key_), slot_.get());
    slot_.reset();
}

asio::awaitable<Reply> PendingReply::wait() {
    if (!slot_) co_return std::unexpected(client::Error::unexpected_behavior("sender dropped"));
    auto [ec, reply] = co_await slot_->chan.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
        // The caller's wait was cancelled; the request stays registered for a later wait.
        co_return std::unexpected(client::Error::unexpected_behavior("wait cancelled"));
    }
    slot_.reset();
    if (ec) co_return std::unexpected(client::Error::unexpected_behavior("sender dropped"));
    co_return std::move(reply);
}

asio::awaitable<bool> PendingReply::wait_written() {
    if (!sent_) co_return true;
    // The mark only ever closes; a closed channel answers at once.
    auto [ec] = co_await sent_->chan.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return false;
    sent_.reset();
    co_return true;
}

asio::awaitable<bool> RawSftpSession::wait_write_room() {
    const std::size_t limit = core_->options.write_backlog;
    while (core_->backlog_bytes->load() > limit) {
        auto oldest = core_->oldest_unwritten_write();
        if (!oldest) break;
        // The mark only ever closes; a closed channel answers at once.
        auto [ec] = co_await oldest->chan.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return false;
    }
    co_return true;
}

asio::awaitable<Reply> PendingReply::wait_for(std::chrono::milliseconds limit) {
    if (!slot_) co_return std::unexpected(client::Error::unexpected_behavior("sender dropped"));
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto slot = slot_;
    auto [order, rec_ec, reply, timer_ec] =
        co_await asio::experimental::make_parallel_group(slot->chan.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!rec_ec) {
        slot_.reset();
        co_return std::move(reply);
    }
    if (rec_ec == asio::experimental::error::channel_closed) {
        slot_.reset();
        co_return std::unexpected(client::Error::unexpected_behavior("sender dropped"));
    }
    // The receive was cancelled: by the deadline, or because the caller stopped waiting.
    // Either way the request leaves the table; a late reply finds no recipient.
    abandon();
    if (order[0] == 1 && !timer_ec) co_return std::unexpected(client::Error::timeout());
    co_return std::unexpected(client::Error::unexpected_behavior("request cancelled"));
}

// ---------------------------------------------------------------------------------------------
// RawSftpSession: sending

std::shared_ptr<RawSftpSession> RawSftpSession::create(std::unique_ptr<ByteStream> stream,
                                                       RawSessionOptions options) {
    auto core = std::make_shared<detail::Core>(std::move(stream), options);
    asio::co_spawn(core->strand, detail::writer_task(core), asio::detached);
    asio::co_spawn(core->strand, detail::reader_task(core), asio::detached);
    return std::make_shared<RawSftpSession>(std::move(core));
}

RawSftpSession::RawSftpSession(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

RawSftpSession::~RawSftpSession() {
    (void)close();
}

std::uint32_t RawSftpSession::next_request_id() {
    return core_->next_id.fetch_add(1);
}

std::expected<PendingReply, client::Error> RawSftpSession::send_request(
    std::optional<std::uint32_t> id, const Packet& packet, QueueOrder order) {
    if (core_->queue.closed()) {
        return std::unexpected(client::Error::unexpected_behavior("session closed"));
    }
    auto frame = encode_packet(packet);
    if (!frame) return std::unexpected(client::Error::from_protocol(frame.error()));
    return send_frame(id, std::move(*frame), false, order);
}

std::expected<PendingReply, client::Error> RawSftpSession::send_frame(
    std::optional<std::uint32_t> id, Bytes frame) {
    return send_frame(id, std::move(frame), false);
}

std::expected<PendingReply, client::Error> RawSftpSession::send_frame(
    std::optional<std::uint32_t> id, Bytes frame, bool track_sent, QueueOrder order) {
    if (core_->queue.closed()) {
        return std::unexpected(client::Error::unexpected_behavior("session closed"));
    }
    if (auto max = limit_of(core_->max_packet_len); max && frame.size() > *max) {
        return std::unexpected(client::Error::limited("packet exceeds server limit"));
    }
    auto slot = std::make_shared<detail::Slot>(core_->strand);
    detail::Key key = detail::key_of(id);
    if (!core_->table.insert(key, slot)) {
        return std::unexpected(client::Error::unexpected_behavior("session closed"));
    }
    std::shared_ptr<detail::SentMark> mark;
    if (track_sent) {
        mark = std::make_shared<detail::SentMark>(core_->strand);
        mark->backlog = core_->backlog_bytes;
        mark->bytes = frame.size();
        core_->backlog_bytes->fetch_add(mark->bytes);
        core_->note_queued_write(mark);
    }
    PendingReply pending(core_, id, slot, mark);
    if (!core_->queue.push(detail::Outgoing(std::move(frame), std::move(mark), order))) {
        return std::unexpected(client::Error::unexpected_behavior("SendError: channel closed"));
    }
    return pending;
}

namespace {

// The waiting half of send_and_wait. The request is sent before the first co_await, so no
// packet has to live in a coroutine frame.
asio::awaitable<Reply> wait_reply(std::expected<PendingReply, client::Error> pending,
                                  std::chrono::milliseconds limit) {
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    co_return co_await pending->wait_for(limit);
}

}  // namespace

asio::awaitable<Reply> RawSftpSession::send_and_wait(std::optional<std::uint32_t> id,
                                                     const Packet& packet, QueueOrder order) {
    return wait_reply(send_request(id, packet, order), core_->options.request_timeout);
}

std::expected<void, client::Error> RawSftpSession::close() {
    if (!core_->queue.push(detail::Outgoing{})) {
        return std::unexpected(client::Error::unexpected_behavior("SendError: channel closed"));
    }
    return {};
}

bool RawSftpSession::is_closed() const {
    return core_->stopped.load();
}

asio::awaitable<void> RawSftpSession::wait_closed() {
    auto [ec] = co_await core_->closed_signal.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

void RawSftpSession::set_limits(const ServerLimits& l) {
    core_->max_packet_len.store(l.max_packet_len.value_or(0));
    core_->max_read_len.store(l.max_read_len.value_or(0));
    core_->max_write_len.store(l.max_write_len.value_or(0));
    core_->max_open_handles.store(l.max_open_handles.value_or(0));
}

ServerLimits RawSftpSession::limits() const {
    return {limit_of(core_->max_packet_len), limit_of(core_->max_read_len),
            limit_of(core_->max_write_len), limit_of(core_->max_open_handles)};
}

std::optional<std::uint32_t> RawSftpSession::version() const {
    auto v = core_->version.load();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::uint64_t RawSftpSession::open_handles() const {
    return core_->open_handles.load();
}

std::chrono::milliseconds RawSftpSession::request_timeout() const {
    return core_->options.request_timeout;
}

std::size_t RawSftpSession::pending_requests() const {
    return core_->table.size();
}

asio::any_io_executor RawSftpSession::get_executor() const {
    return core_->strand;
}

// ---------------------------------------------------------------------------------------------
// Open-handle accounting

std::optional<client::Error> RawSftpSession::check_handle_limit(const char* text) const {
    auto max = limit_of(core_->max_open_handles);
    if (max && core_->open_handles.load() >= *max) return client::Error::limited(text);
    return std::nullopt;
}

void RawSftpSession::note_handle_closed() {
    std::uint64_t n = core_->open_handles.load();
    for (;;) {
        if (n == 0) {
            detail::log(LogLevel::Warn, kLogRawSession, "attempt to close more handles than exist");
            return;
        }
        if (core_->open_handles.compare_exchange_weak(n, n - 1)) return;
    }
}

// ---------------------------------------------------------------------------------------------
// Typed operations

asio::awaitable<std::expected<VersionInfo, client::Error>> RawSftpSession::init() {
    const Packet request = packet::Init{kProtocolVersion, {}};
    Reply reply = co_await send_and_wait(std::nullopt, request);
    auto r = std::move(reply);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto* v = std::get_if<packet::Version>(&*r);
    if (!v) co_return std::unexpected(client::Error::unexpected_packet());
    co_return VersionInfo{v->version, std::move(v->extensions)};
}

asio::awaitable<std::expected<Handle, client::Error>> RawSftpSession::open(std::string path,
                                                                           std::uint32_t flags,
                                                                           FileAttributes attrs) {
    if (auto e = check_handle_limit("handle limit reached")) co_return std::unexpected(*e);
    std::uint32_t id = next_request_id();
    const Packet request = packet::Open{id, std::move(path), flags, std::move(attrs)};
    // Opening never changes a file's bytes unless it truncates, so it need not wait for the
    // data of other handles.
    const auto order =
        (flags & kOpenTruncate) != 0 ? QueueOrder::InOrder : QueueOrder::AheadOfWrites;
    Reply reply = co_await send_and_wait(id, request, order);
    auto r = expect_kind<packet::HandleReply>(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    core_->open_handles.fetch_add(1);
    co_return std::move(r->handle);
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::close_handle(Handle handle,
                                                                                 QueueOrder order) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Close{id, std::move(handle)};
    Reply reply = co_await send_and_wait(id, request, order);
    auto r = expect_ok(std::move(reply));
    if (!r) co_return r;
    note_handle_closed();
    co_return r;
}

asio::awaitable<std::expected<Bytes, client::Error>> RawSftpSession::read(Handle handle,
                                                                          std::uint64_t offset,
                                                                          std::uint32_t len) {
    if (auto max = limit_of(core_->max_read_len); max && len > *max) {
        co_return std::unexpected(client::Error::limited("read limit reached"));
    }
    std::uint32_t id = next_request_id();
    const Packet request = packet::Read{id, std::move(handle), offset, len};
    Reply reply = co_await send_and_wait(id, request);
    auto r = expect_kind<packet::Data>(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(r->data);
}

std::expected<PendingReply, client::Error> RawSftpSession::write(
    std::span<const std::uint8_t> handle, std::uint64_t offset,
    std::span<const std::uint8_t> data) {
    if (auto max = limit_of(core_->max_write_len); max && data.size() > *max) {
        return std::unexpected(client::Error::limited("write limit reached"));
    }
    std::uint32_t id = next_request_id();
    Bytes frame = core_->buffers.acquire();
    encode_write_into(frame, id, handle, offset, data);
    return send_frame(id, std::move(frame), true);
}

asio::awaitable<std::expected<Handle, client::Error>> RawSftpSession::opendir(std::string path) {
    if (auto e = check_handle_limit("Handle limit reached")) co_return std::unexpected(*e);
    std::uint32_t id = next_request_id();
    const Packet request = packet::OpenDir{id, std::move(path)};
    Reply reply = co_await send_and_wait(id, request);
    auto r = expect_kind<packet::HandleReply>(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    core_->open_handles.fetch_add(1);
    co_return std::move(r->handle);
}

asio::awaitable<std::expected<std::vector<DirEntry>, client::Error>> RawSftpSession::readdir(
    Handle handle) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::ReadDir{id, std::move(handle)};
    Reply reply = co_await send_and_wait(id, request);
    auto r = expect_kind<packet::Name>(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    std::vector<DirEntry> out;
    out.reserve(r->files.size());
    for (auto& f : r->files) {
        out.push_back(DirEntry{std::move(f.filename), std::move(f.longname), std::move(f.attrs)});
    }
    co_return out;
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::remove(std::string path) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Remove{id, std::move(path)};
    co_return co_await ask_ok(*this, id, request);
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::mkdir(std::string path,
                                                                          FileAttributes attrs) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::MkDir{id, std::move(path), std::move(attrs)};
    co_return co_await ask_ok(*this, id, request);
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::rmdir(std::string path) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::RmDir{id, std::move(path)};
    co_return co_await ask_ok(*this, id, request);
}

asio::awaitable<std::expected<FileAttributes, client::Error>> RawSftpSession::stat(
    std::string path) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Stat{id, std::move(path)};
    co_return co_await ask_attrs(*this, id, request);
}

asio::awaitable<std::expected<FileAttributes, client::Error>> RawSftpSession::lstat(
    std::string path) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Lstat{id, std::move(path)};
    co_return co_await ask_attrs(*this, id, request);
}

asio::awaitable<std::expected<FileAttributes, client::Error>> RawSftpSession::fstat(Handle handle) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Fstat{id, std::move(handle)};
    co_return co_await ask_attrs(*this, id, request);
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::setstat(std::string path,
                                                                            FileAttributes attrs) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::SetStat{id, std::move(path), std::move(attrs)};
    co_return co_await ask_ok(*this, id, request);
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::rename(std::string from,
                                                                           std::string to) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Rename{id, std::move(from), std::move(to)};
    co_return co_await ask_ok(*this, id, request);
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::posix_rename(std::string from,
                                                                                 std::string to) {
    std::uint32_t id = next_request_id();
    Bytes data;
    put_string(data, std::string_view(from));
    put_string(data, std::string_view(to));
    const Packet request =
        packet::Extended{id, std::string(kPosixRenameExtension), std::move(data)};
    co_return co_await ask_ok(*this, id, request);
}

asio::awaitable<std::expected<std::string, client::Error>> RawSftpSession::realpath(
    std::string path) {
    std::uint32_t id = next_request_id();
    const Packet request = packet::RealPath{id, std::move(path)};
    Reply reply = co_await send_and_wait(id, request);
    auto r = expect_kind<packet::Name>(std::move(reply));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->files.empty()) co_return std::unexpected(client::Error::unexpected_packet());
    co_return std::move(r->files.front().filename);
}

asio::awaitable<std::expected<ServerLimits, client::Error>> RawSftpSession::limits_request() {
    std::uint32_t id = next_request_id();
    const Packet request = packet::Extended{id, std::string(kLimitsExtension), {}};
    Reply reply = co_await send_and_wait(id, request);
    auto r = std::move(reply);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (auto* s = std::get_if<packet::Status>(&*r)) {
        if (s->status_code == SftpStatusCode::Ok) {
            co_return std::unexpected(client::Error::unexpected_packet());
        }
        co_return std::unexpected(status_error(*s));
    }
    auto* ext = std::get_if<packet::ExtendedReply>(&*r);
    if (!ext) co_return std::unexpected(client::Error::unexpected_packet());
    Cursor in(ext->data);
    std::uint64_t values[4] = {};
    for (auto& v : values) {
        auto n = in.u64();
        if (!n) co_return std::unexpected(client::Error::from_protocol(n.error()));
        v = *n;
    }
    co_return ServerLimits{values[0], values[1], values[2], values[3]};
}

asio::awaitable<std::expected<void, client::Error>> RawSftpSession::fsync(Handle handle) {
    std::uint32_t id = next_request_id();
    Bytes data;
    put_string(data, std::string_view(handle));
    const Packet request = packet::Extended{id, std::string(kFsyncExtension), std::move(data)};
    co_return co_await ask_ok(*this, id, request);
}

}  // namespace corvash::sftp
