// Descriptor-backed I/O for minizip, temporary names, the no-replace move.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/fd_io.hpp"
#include "platform/local_fs.hpp"
#include "platform/owned_fd.hpp"
#include "platform/random.hpp"
#include "util/zip/zip_internal.hpp"

namespace tolvarin::util::zip {

namespace {

// The stream minizip carries between calls: the descriptor (its owner is the caller), the last
// errno, and a read buffer. minizip reads headers a few bytes at a time; without the buffer
// each of those is a system call, which made extraction twice as slow as Info-ZIP's. Reads and
// writes name their offset, so the descriptor's own position never has to follow minizip's.
struct FdStream {
    static constexpr std::size_t kBuffer = 65'536;
    const platform::OwnedFd* file = nullptr;
    int error = 0;
    std::vector<char> buf;
    off_t buf_start = 0;  // file offset of buf[0]
    std::size_t len = 0;  // valid bytes in buf
    off_t at = 0;         // the position minizip sees
};

voidpf fd_open(voidpf, const void* path, int) {
    if (path == nullptr) return nullptr;
    auto* s = new FdStream{};
    s->file = static_cast<const platform::OwnedFd*>(path);
    const off_t now = ::lseek(s->file->get(), 0, SEEK_CUR);
    s->at = s->buf_start = now < 0 ? 0 : now;
    return s;
}

uLong fd_read(voidpf, voidpf stream, void* out, uLong size) {
    auto* s = static_cast<FdStream*>(stream);
    uLong done = 0;
    while (done < size) {
        const off_t in_buf = s->at - s->buf_start;
        if (s->len > 0 && in_buf >= 0 && static_cast<std::size_t>(in_buf) < s->len) {
            const std::size_t n =
                std::min<std::size_t>(size - done, s->len - static_cast<std::size_t>(in_buf));
            std::memcpy(static_cast<char*>(out) + done, s->buf.data() + in_buf, n);
            done += n;
            s->at += static_cast<off_t>(n);
            continue;
        }
        if (s->buf.empty()) s->buf.resize(FdStream::kBuffer);
        s->len = 0;
        auto n = platform::read_at(s->file->get(), std::as_writable_bytes(std::span(s->buf)),
                                   static_cast<std::uint64_t>(s->at));
        if (!n) {
            s->error = n.error().code;
            break;
        }
        if (*n == 0) break;
        s->buf_start = s->at;
        s->len = *n;
    }
    return done;
}

uLong fd_write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<FdStream*>(stream);
    s->len = 0;  // the buffer may hold what this overwrites
    const std::span bytes(static_cast<const std::byte*>(buf), size);
    uLong done = size;
    if (auto w = platform::write_all_at(s->file->get(), bytes, static_cast<std::uint64_t>(s->at));
        !w) {
        s->error = w.error().code;
        done = w.error().done;
    }
    s->at += static_cast<off_t>(done);
    return done;
}

ZPOS64_T fd_tell(voidpf, voidpf stream) {
    return static_cast<ZPOS64_T>(static_cast<FdStream*>(stream)->at);
}

long fd_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<FdStream*>(stream);
    off_t target = static_cast<off_t>(offset);
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) target = s->at + static_cast<off_t>(offset);
    if (origin == ZLIB_FILEFUNC_SEEK_END) {
        const off_t end = ::lseek(s->file->get(), 0, SEEK_END);
        if (end < 0) {
            s->error = errno;
            return -1;
        }
        target = end + static_cast<off_t>(offset);
    }
    if (target < 0) return -1;
    s->at = target;
    return 0;
}

int fd_close(voidpf, voidpf stream) {
    delete static_cast<FdStream*>(stream);  // the descriptor stays with its owner
    return 0;
}

int fd_error(voidpf, voidpf stream) {
    return static_cast<FdStream*>(stream)->error;
}

}  // namespace

ZipError os_error(std::string_view what, int code) {
    return os_error(what, platform::fs::FsError::from_errno(code));
}

ZipError os_error(std::string_view what, const platform::fs::FsError& error) {
    return ZipError{std::string(what), {error.message()}};
}

zlib_filefunc64_def fd_file_functions() {
    zlib_filefunc64_def f{};
    f.zopen64_file = fd_open;
    f.zread_file = fd_read;
    f.zwrite_file = fd_write;
    f.ztell64_file = fd_tell;
    f.zseek64_file = fd_seek;
    f.zclose_file = fd_close;
    f.zerror_file = fd_error;
    f.opaque = nullptr;
    return f;
}

std::string temp_name() {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 6> r{};
    platform::secure_random(r);
    std::string name = ".tmp";
    // 62 does not divide 256: the small bias does not matter for a name that is taken
    // exclusively anyway.
    for (auto b : r) name += kChars[b % kChars.size()];
    return name;
}

std::expected<void, ZipError> move_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(os_error(fmt::format("failed to persist to {}", to), errno));
    }
    return {};
}

std::expected<std::string, ZipError> os_path(const std::string& text) {
    auto p = platform::fs::local_path(text);
    if (!p) return std::unexpected(ZipError{p.error().message(), {}});
    return p->string();
}

}  // namespace tolvarin::util::zip
