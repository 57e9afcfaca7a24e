// Directory work relative to held descriptors (see dir_at.hpp).
#include "platform/dir_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs_core.hpp"
#include "platform/remove_tree.hpp"

namespace tolvarin::platform::fs {
namespace {

// Walks and changes directory trees one held descriptor at a time. A caller opens a starting
// directory, then passes its descriptor down to open, create, list or remove entries, and each
// directory opened becomes the parent for the next level. These directory flags, shared by every
// directory open here, refuse a link in the last component. Descriptors returned are owned by the
// caller, while those passed in are only borrowed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kPrivateDirMode = 0700;

// Call it directly after the failing system call, before anything else can change errno.
std::unexpected<FsError> last_error() {
    return std::unexpected(FsError::from_errno(errno));
}

// One component: no separator, not "." or "..", not empty.
bool is_single_component(const std::string& name) {
    // A slash or ".." would reach outside the parent. An embedded NUL would cut the name short in
    // c_str(), so the system call would act on a different entry than the one checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::unexpected<FsError> bad_name() {
    return std::unexpected(FsError::custom(ErrorKind::InvalidFilename, "not a single name"));
}

}  // namespace

std::expected<OwnedFd, FsError> open_dir(const std::filesystem::path& path) {
    // O_NOFOLLOW covers only the last component; links earlier in path are followed.
    OwnedFd fd(::open(path.c_str(), kDirFlags));
    if (!fd) return last_error();
    return fd;
}

std::expected<OwnedFd, FsError> open_dir_at(int parent_fd, const std::string& name) {
    if (!is_single_component(name)) return bad_name();
    OwnedFd fd(::openat(parent_fd, name.c_str(), kDirFlags));
    if (!fd) return last_error();
    return fd;
}

std::expected<OwnedFd, FsError> make_dir_at(int parent_fd, const std::string& name) {
    if (!is_single_component(name)) return bad_name();
    // EEXIST is let through and the open below decides: a directory is accepted with the mode it
    // already has, while a file or a link fails there.
    if (::mkdirat(parent_fd, name.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
        return last_error();
    }
    return open_dir_at(parent_fd, name);
}

std::expected<OwnedFd, FsError> create_new_file_at(int parent_fd, const std::string& name,
                                                   unsigned mode) {
    if (!is_single_component(name)) return bad_name();
    OwnedFd fd(::openat(parent_fd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode)));
    if (!fd) return last_error();
    return fd;
}

std::expected<OwnedFd, FsError> open_dir_nofollow_at(int dir_fd, const char* path) {
    OwnedFd fd(::openat(dir_fd, path, kDirFlags));
    if (!fd) return last_error();
    return fd;
}

std::expected<OwnedFd, FsError> open_read_nofollow_at(int dir_fd, const char* path) {
    // O_NONBLOCK lets a fifo without a writer open at once instead of waiting. It stays set on the
    // returned descriptor.
    OwnedFd fd(::openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return last_error();
    return fd;
}

bool entry_exists_at(int parent_fd, const std::string& name) noexcept {
    return detail::stat_at(parent_fd, name.c_str(), AT_SYMLINK_NOFOLLOW).has_value();
}

std::expected<void, FsError> remove_tree_at(int parent_fd, const std::string& name) {
    // Without this check "." or ".." would aim the recursive removal at the parent itself or at
    // what lies above it.
    if (!is_single_component(name)) return bad_name();
    return detail::remove_entry_at(parent_fd, name);
}

std::expected<std::vector<DirEntryAt>, FsError> list_dir_at(int dir_fd) {
    auto dir = detail::dir_stream(dir_fd);
    if (!dir) return std::unexpected(FsError::from_errno(dir.error()));
    std::vector<DirEntryAt> out;
    for (;;) {
        // Reset each round because the stat below may leave errno set, and the test after the loop
        // must see only what readdir did.
        errno = 0;
        const dirent* e = ::readdir(dir->get());
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The entry itself is examined, so a link to a directory is listed with is_dir false.
        auto st = detail::stat_at(dir_fd, e->d_name, AT_SYMLINK_NOFOLLOW);
        if (!st) continue;
        out.push_back({e->d_name, st->metadata.is_dir(), st->last_write_unix_ms});
    }
    // A null entry with errno still 0 was the normal end. On a read error the partial list is
    // dropped.
    if (errno != 0) return std::unexpected(FsError::from_errno(errno));
    return out;
}

std::expected<std::uint64_t, FsError> free_bytes(int dir_fd) {
    struct statvfs vfs{};
    if (::fstatvfs(dir_fd, &vfs) != 0) return last_error();
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace tolvarin::platform::fs
