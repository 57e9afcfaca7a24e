// The folder facilities' descriptor-relative core (see fs_core.hpp).
#include "platform/fs_core.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/owned_fd.hpp"
#include "platform/remove_tree.hpp"

namespace tolvarin::platform::fs::detail {
namespace {

// Seconds and nanoseconds since 1970 as ticks since 1601.
std::int64_t ticks_of(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100 + kUnixEpochTicks;
}

}  // namespace

std::expected<Stat, int> stat_at(int dir_fd, const char* path, int flags) noexcept {
    struct statx st{};
    if (::statx(dir_fd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return std::unexpected(errno);
    }
    Stat out;
    Metadata& m = out.metadata;
    const auto type = st.stx_mode & S_IFMT;
    if (type == S_IFDIR) m.attributes |= kAttrDirectory;
    if (type == S_IFLNK) {
        m.attributes |= kAttrReparsePoint;
        m.reparse_tag = kReparseTagSymlink;
    }
    m.size = st.stx_size;
    m.creation = (st.stx_mask & STATX_BTIME) ? ticks_of(st.stx_btime) : ticks_of(st.stx_mtime);
    m.last_access = ticks_of(st.stx_atime);
    m.last_write = ticks_of(st.stx_mtime);
    out.writable_by_mode = (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    out.last_write_unix_ms =
        static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1000 + st.stx_mtime.tv_nsec / 1'000'000;
    return out;
}

void DirCloser::operator()(DIR* dir) const noexcept {
    ::closedir(dir);
}

std::expected<DirStream, int> dir_stream(int dir_fd) noexcept {
    OwnedFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr) return std::unexpected(errno);
    (void)copy.release();  // the stream owns it now
    // A copy shares its file position with the original: start from the first entry.
    ::rewinddir(dir);
    return DirStream(dir);
}

std::expected<void, FsError> remove_entry_at(int parent_fd, const std::string& name) {
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    auto failed = [] { return std::unexpected(FsError::from_errno(errno)); };
    // Anything but a directory (links included) goes by unlink; EISDIR (EPERM on some
    // systems) says descend.
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return failed();
    OwnedFd child(::openat(parent_fd, name.c_str(), kDirFlags));
    if (!child) return errno == ENOENT ? std::expected<void, FsError>{} : failed();
    if (auto inner = remove_contents(child.get()); !inner) return inner;
    child.reset();
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed();
    return {};
}

}  // namespace tolvarin::platform::fs::detail
