// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "file/core/file_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/runtime.hpp"
#include "platform/fd_io.hpp"

namespace tolvarin::file {

namespace {

constexpr std::string_view kPendingText =
    "other file operation is pending, call poll_complete before start_seek";
constexpr std::string_view kReleasedText = "file handle released";

IoError from_sys(const platform::SysError& e) {
    if (e.kind == platform::SysErrorKind::System)
        return IoError::from_fs(FsError::from_errno(e.code));
    return IoError::other(e.message());
}

std::expected<std::uint64_t, IoError> local_seek(int fd, SeekFrom to) {
    int whence = SEEK_SET;
    if (to.origin == SeekFrom::Origin::Current) whence = SEEK_CUR;
    if (to.origin == SeekFrom::Origin::End) whence = SEEK_END;
    const off_t at = ::lseek(fd, static_cast<off_t>(to.offset), whence);
    if (at < 0) return std::unexpected(IoError::from_fs(FsError::from_errno(errno)));
    return static_cast<std::uint64_t>(at);
}

}  // namespace

FileHandle FileHandle::local(platform::OwnedFd fd) {
    return FileHandle(Local{std::move(fd), std::nullopt});
}

FileHandle FileHandle::remote(corvash::sftp::SftpFile file) {
    Remote r;
    r.file.emplace(std::move(file));
    return FileHandle(std::move(r));
}

bool FileHandle::released() const {
    if (const auto* r = std::get_if<Remote>(&side_)) return !r->file;
    return !std::get<Local>(side_).fd;
}

void FileHandle::release() {
    if (auto* r = std::get_if<Remote>(&side_)) {
        r->file.reset();  // SftpFile's destructor spawns its close
    } else {
        std::get<Local>(side_).fd.reset();
    }
}

std::expected<void, IoError> FileHandle::start_seek(SeekFrom to) {
    if (auto* r = std::get_if<Remote>(&side_)) {
        if (!r->file) return std::unexpected(IoError::other(std::string(kReleasedText)));
        if (r->pending) return std::unexpected(IoError::other(std::string(kPendingText)));
        r->pending = to;
        return {};
    }
    auto& l = std::get<Local>(side_);
    if (l.pending) return std::unexpected(IoError::other(std::string(kPendingText)));
    l.pending = to;
    return {};
}

boost::asio::awaitable<std::expected<std::uint64_t, IoError>> FileHandle::complete_seek() {
    if (auto* r = std::get_if<Remote>(&side_)) {
        if (!r->file) co_return std::unexpected(IoError::other(std::string(kReleasedText)));
        if (!r->pending) co_return r->file->position();
        const SeekFrom to = *r->pending;
        r->pending.reset();
        // From the start or the current position no request is sent; from the end the
        // client asks for the size.
        auto at = co_await r->file->seek(to);
        if (!at) co_return std::unexpected(IoError::from_sftp(at.error()));
        co_return *at;
    }
    auto& l = std::get<Local>(side_);
    const SeekFrom to = l.pending.value_or(SeekFrom::current(0));
    l.pending.reset();
    const int fd = l.fd.get();
    auto job1 = runtime::run_blocking([fd, to] { return local_seek(fd, to); });
    co_return co_await std::move(job1);
}

boost::asio::awaitable<std::expected<std::uint64_t, IoError>> FileHandle::seek(SeekFrom to) {
    if (auto done = co_await complete_seek(); !done) co_return std::unexpected(done.error());
    if (auto started = start_seek(to); !started) co_return std::unexpected(started.error());
    co_return co_await complete_seek();
}

boost::asio::awaitable<std::expected<std::size_t, IoError>> FileHandle::read(
    std::span<std::uint8_t> into) {
    if (into.empty()) co_return 0;
    if (auto* r = std::get_if<Remote>(&side_)) {
        if (!r->file) co_return std::unexpected(IoError::other(std::string(kReleasedText)));
        auto n = co_await r->file->read_some(into);
        if (!n) co_return std::unexpected(IoError::from_sftp(n.error()));
        co_return *n;
    }
    const int fd = std::get<Local>(side_).fd.get();
    auto job2 = runtime::run_blocking([fd, into]() -> std::expected<std::size_t, IoError> {
        auto n = platform::read_some(fd, std::as_writable_bytes(into));
        if (!n) return std::unexpected(from_sys(n.error()));
        return *n;
    });
    co_return co_await std::move(job2);
}

boost::asio::awaitable<std::expected<std::size_t, IoError>> FileHandle::read_limited(
    std::span<std::uint8_t> into, std::uint64_t& budget) {
    if (budget == 0) co_return 0;
    if (into.size() > budget) into = into.first(static_cast<std::size_t>(budget));
    auto n = co_await read(into);
    if (n) budget -= *n;
    co_return n;
}

boost::asio::awaitable<std::expected<void, IoError>> FileHandle::write_all(
    std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return std::expected<void, IoError>{};
    if (auto* r = std::get_if<Remote>(&side_)) {
        if (!r->file) co_return std::unexpected(IoError::other(std::string(kReleasedText)));
        auto w = co_await r->file->write_all(bytes);
        if (!w) co_return std::unexpected(IoError::from_sftp(w.error()));
        co_return std::expected<void, IoError>{};
    }
    const int fd = std::get<Local>(side_).fd.get();
    auto job3 = runtime::run_blocking([fd, bytes]() -> std::expected<void, IoError> {
        auto w = platform::write_all(fd, std::as_bytes(bytes));
        if (!w) return std::unexpected(from_sys(w.error()));
        return {};
    });
    co_return co_await std::move(job3);
}

boost::asio::awaitable<std::expected<void, IoError>> FileHandle::flush() {
    if (auto* r = std::get_if<Remote>(&side_)) {
        if (!r->file) co_return std::unexpected(IoError::other(std::string(kReleasedText)));
        auto f = co_await r->file->flush();
        if (!f) co_return std::unexpected(IoError::from_sftp(f.error()));
        co_return std::expected<void, IoError>{};
    }
    const int fd = std::get<Local>(side_).fd.get();
    auto job4 = runtime::run_blocking([fd]() -> std::expected<void, IoError> {
        if (::fsync(fd) != 0) return std::unexpected(IoError::from_fs(FsError::from_errno(errno)));
        return {};
    });
    co_return co_await std::move(job4);
}

boost::asio::awaitable<std::expected<void, IoError>> FileHandle::close() {
    if (auto* r = std::get_if<Remote>(&side_)) {
        if (!r->file) co_return std::unexpected(IoError::other(std::string(kReleasedText)));
        auto shut = co_await r->file->shutdown();
        // A failed write leaves the file open: the release closes it in the background.
        r->file.reset();
        if (!shut) co_return std::unexpected(IoError::from_sftp(shut.error()));
        co_return std::expected<void, IoError>{};
    }
    auto& l = std::get<Local>(side_);
    if (!l.fd) co_return std::unexpected(IoError::other(std::string(kReleasedText)));
    auto job5 =
        runtime::run_blocking([fd = std::move(l.fd)]() mutable -> std::expected<void, IoError> {
            // Linux releases the descriptor even when close reports an error: never retry.
            if (auto closed = fd.close(); !closed) {
                return std::unexpected(IoError::from_fs(FsError::from_errno(closed.error().code)));
            }
            return {};
        });
    co_return co_await std::move(job5);
}

}  // namespace tolvarin::file
