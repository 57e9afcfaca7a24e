// Descriptor-backed I/O for minizip, temporary names, the no-replace move.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/local_fs.hpp"
#include "platform/random.hpp"
#include "util/zip/zip_internal.hpp"

namespace tolvarin::util::zip {

namespace {

// The stream minizip carries between calls: the descriptor and the last errno.
struct FdStream {
    int fd = -1;
    int error = 0;
};

voidpf fd_open(voidpf, const void* path, int) {
    if (path == nullptr) return nullptr;
    return new FdStream{*static_cast<const int*>(path), 0};
}

uLong fd_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<FdStream*>(stream);
    uLong done = 0;
    while (done < size) {
        const ssize_t n = ::read(s->fd, static_cast<char*>(buf) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s->error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<uLong>(n);
    }
    return done;
}

uLong fd_write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<FdStream*>(stream);
    uLong done = 0;
    while (done < size) {
        const ssize_t n = ::write(s->fd, static_cast<const char*>(buf) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            s->error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<uLong>(n);
    }
    return done;
}

ZPOS64_T fd_tell(voidpf, voidpf stream) {
    auto* s = static_cast<FdStream*>(stream);
    const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
    if (at < 0) {
        s->error = errno;
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(at);
}

long fd_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<FdStream*>(stream);
    int whence = SEEK_SET;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
    if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
    if (::lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
        s->error = errno;
        return -1;
    }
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
    return ZipError{std::string(what), {platform::fs::FsError::from_errno(code).message()}};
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
