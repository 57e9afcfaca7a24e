// Session start, remote files, whole-directory reads and the pass-through path operations.
#include "corvash/sftp/session.hpp"

#include <algorithm>

namespace corvash::sftp {

namespace {

// True only when the server sent this extension with exactly this value. A missing name and a
// different version both count as unsupported: statvfs announced as "1" fails the check for "2".
bool announced(const Extensions& ext, std::string_view name, std::string_view value) {
    auto it = ext.find(std::string(name));
    return it != ext.end() && it->second == value;
}

// Turns a reported 0 into "no limit given". Left as 0, it would win the std::min in start and
// shrink max_packet to nothing.
std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> v) {
    if (v && *v == 0) return std::nullopt;
    return v;
}

}  // namespace

// Consumes the listing from the front. The dot entries are dropped inside the loop rather than
// returned as empty, so nullopt always means the listing is used up, and further calls keep
// returning it.
std::optional<ReadDirEntry> ReadDir::next_entry() {
    while (!entries_.empty()) {
        ReadDirEntry e = std::move(entries_.front());
        entries_.pop_front();
        if (e.name == "." || e.name == "..") continue;
        return e;
    }
    return std::nullopt;
}

// The version exchange comes first because its reply carries the extensions that decide everything
// below. A session is built only after every step has succeeded.
asio::awaitable<std::expected<std::shared_ptr<SftpSession>, client::Error>> SftpSession::start(
    std::unique_ptr<ByteStream> stream, SessionOptions options) {
    auto raw = RawSftpSession::create(std::move(stream), options.raw);
    auto version = co_await raw->init();
    if (!version) co_return std::unexpected(std::move(version.error()));

    ExtensionRecord record;
    record.max_inflight_writes = options.max_inflight_writes;
    record.max_packet = options.max_packet;
    const Extensions& ext = version->extensions;
    record.hardlink = announced(ext, kHardlinkExtension, "1");
    record.posix_rename = announced(ext, kPosixRenameExtension, "1");
    record.fsync = announced(ext, kFsyncExtension, "1");
    record.statvfs = announced(ext, kStatvfsExtension, "2");
    // The limits request is sent only to a server that announced it. Once announced, a failed
    // request fails the whole start instead of falling back to the caller's options.
    if (announced(ext, kLimitsExtension, "1")) {
        auto got = co_await raw->limits_request();
        if (!got) co_return std::unexpected(std::move(got.error()));
        ServerLimits limits{nonzero(got->max_packet_len), nonzero(got->max_read_len),
                            nonzero(got->max_write_len), nonzero(got->max_open_handles)};
        if (limits.max_packet_len) {
            // The server can lower the packet size but never raise it. The minimum is taken in 64
            // bits before narrowing: with 1000000000 configured and 5000000000 reported the result
            // stays 1000000000, while narrowing first would wrap the server's value to 705032704
            // and pick that.
            record.max_packet = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(record.max_packet, *limits.max_packet_len));
        }
        raw->set_limits(limits);
        record.limits = limits;
    }
    co_return std::make_shared<SftpSession>(std::move(raw), std::move(record));
}

SftpSession::SftpSession(std::shared_ptr<RawSftpSession> raw, ExtensionRecord record)
    : raw_(std::move(raw)), record_(std::move(record)) {}

// Closes the raw session explicitly instead of just dropping the pointer, since open_file passes
// the same raw session to its files. A destructor has no way to report the result, so it is
// discarded.
SftpSession::~SftpSession() {
    (void)close();
}

std::expected<void, client::Error> SftpSession::close() {
    return raw_->close();
}

asio::awaitable<std::expected<SftpFile, client::Error>> SftpSession::open_file(
    std::string path, std::uint32_t flags, FileAttributes attrs) {
    auto handle = co_await raw_->open(std::move(path), flags, std::move(attrs));
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // The file gets the negotiated record along with the handle, so it works with the limits
    // settled in start.
    co_return SftpFile(raw_, std::move(*handle), record_);
}

asio::awaitable<std::expected<ReadDir, client::Error>> SftpSession::list_directory(
    std::string path) {
    // Copied before path is moved into opendir below. All entries of the listing share this one
    // string.
    auto shared_path = std::make_shared<const std::string>(path);
    auto handle = co_await raw_->opendir(std::move(path));
    if (!handle) co_return std::unexpected(std::move(handle.error()));

    std::deque<ReadDirEntry> entries;
    for (;;) {
        auto batch = co_await raw_->readdir(*handle);
        if (!batch) {
            // Eof is how the server says the listing is complete, so it leaves the loop as
            // success; any other status is a real failure.
            if (batch.error().is_status(SftpStatusCode::Eof)) break;
            // The listing is lost, but the handle must not be: close it before reporting.
            (void)co_await raw_->close_handle(*handle);
            // Reports the readdir error, not the outcome of the close, since the first failure is
            // the one that explains the lost listing.
            co_return std::unexpected(std::move(batch.error()));
        }
        // Later replies go in front of earlier ones, each reply in the server's order.
        std::deque<ReadDirEntry> front;
        for (auto& e : *batch) {
            // Must run before the next line moves attrs into the entry.
            e.attrs.fill_user_group(e.longname);
            front.push_back(ReadDirEntry{std::move(e.filename), std::move(e.attrs), shared_path});
        }
        // Replies [a, b], then [c], then [d, e] end up as d, e, c, a, b.
        entries.insert(entries.begin(), std::make_move_iterator(front.begin()),
                       std::make_move_iterator(front.end()));
    }
    auto closed = co_await raw_->close_handle(*handle);
    // A failed close discards the listing even though it was read to the end.
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return ReadDir(std::move(shared_path), std::move(entries));
}

asio::awaitable<std::expected<void, client::Error>> SftpSession::mkdir(std::string path,
                                                                       FileAttributes attrs) {
    co_return co_await raw_->mkdir(std::move(path), std::move(attrs));
}

asio::awaitable<std::expected<void, client::Error>> SftpSession::rmdir(std::string path) {
    co_return co_await raw_->rmdir(std::move(path));
}

asio::awaitable<std::expected<void, client::Error>> SftpSession::remove(std::string path) {
    co_return co_await raw_->remove(std::move(path));
}

asio::awaitable<std::expected<void, client::Error>> SftpSession::rename(std::string from,
                                                                        std::string to) {
    co_return co_await raw_->rename(std::move(from), std::move(to));
}

// Does not consult record_.posix_rename; the caller gets whatever the raw session returns.
asio::awaitable<std::expected<void, client::Error>> SftpSession::posix_rename(std::string from,
                                                                              std::string to) {
    co_return co_await raw_->posix_rename(std::move(from), std::move(to));
}

asio::awaitable<std::expected<FileAttributes, client::Error>> SftpSession::stat(std::string path) {
    co_return co_await raw_->stat(std::move(path));
}

// Unlike stat, this describes a symbolic link itself, not its target.
asio::awaitable<std::expected<FileAttributes, client::Error>> SftpSession::lstat(std::string path) {
    co_return co_await raw_->lstat(std::move(path));
}

asio::awaitable<std::expected<void, client::Error>> SftpSession::setstat(std::string path,
                                                                         FileAttributes attrs) {
    co_return co_await raw_->setstat(std::move(path), std::move(attrs));
}

asio::awaitable<std::expected<std::string, client::Error>> SftpSession::realpath(std::string path) {
    co_return co_await raw_->realpath(std::move(path));
}

}  // namespace corvash::sftp
