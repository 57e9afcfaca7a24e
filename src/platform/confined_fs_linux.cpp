// The confined file layer on Linux: openat2 beneath the folder's descriptor, then the *at
// calls relative to descriptors obtained that way.
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include "platform/confined_fs.hpp"
#include "platform/fs_core.hpp"

namespace tolvarin::platform::confined {

namespace {

// Reaches names below one folder on Linux by having the kernel resolve every relative path from
// the folder's own descriptor. Opens of files, directories and link targets pass straight through
// one openat2 helper. Calls that create, remove or rename an entry first obtain a descriptor of
// its parent the same way, then hand the last component to an *at call. The root descriptor is the
// only state these calls share, and a listing owns its own stream. The functions at the end work
// on a descriptor already open and take explicit offsets, so they do not depend on the file
// position. Failures come back as a FileError naming the step that stopped.
constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr mode_t kFileMode = 0666;  // less the umask
// Directories ask for the search bits as well, which files do not get. With a umask of 022,
// mkdirat makes 0755 from this.
constexpr mode_t kDirMode = 0777;

// For callers that know better than the bare errno what a failure means, as openat2 and the
// descriptor calls below do. The two-argument form leaves that choice to of_step.
FileError os_error(std::string operation, int code, Fault fault) {
    return FileError::of_step(std::move(operation), code, fault);
}
FileError os_error(std::string operation, int code) {
    return FileError::of_step(std::move(operation), code);
}
// An error of ours: a kind and a text, after the step it stopped.
FileError own_error(fs::ErrorKind kind, std::string operation, std::string text) {
    // custom() takes only the kind and the text, so the step is filled in afterwards.
    FileError e = FileError::custom(kind, std::move(text));
    e.operation = std::move(operation);
    return e;
}

// A refused step beneath the folder comes back as EXDEV (leaving it) or ELOOP (a magic link,
// too many links): both are access denied to the peer.
Fault fault_of_resolution(int code) noexcept {
    // For example "../x" makes openat2 answer EXDEV. Elsewhere EXDEV means a rename across file
    // systems, so only openat2 failures go through this mapping and rename() reports its code
    // unmapped.
    if (code == EXDEV || code == ELOOP) return Fault::AccessDenied;
    return fault_of_errno(code);
}

// Resolution starts at root each time. RESOLVE_BENEATH refuses an absolute rel as well as one that
// climbs out, so rel must be relative to the folder.
std::expected<OwnedFd, FileError> open_beneath(int root, const std::string& rel,
                                               std::uint64_t flags, mode_t mode) {
    // Must start zeroed: openat2 reads the whole structure at the size passed and rejects values
    // it does not know.
    struct open_how how{};
    how.flags = flags | O_CLOEXEC;
    // openat2 answers EINVAL for a mode without O_CREAT, where open would ignore it. This lets
    // open_file pass kFileMode for plain reads too.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = kResolve;
    // An empty path would fail with ENOENT; "." opens the folder itself and still counts as
    // beneath it.
    const char* path = rel.empty() ? "." : rel.c_str();
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
        if (fd >= 0) return OwnedFd(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
        // Copied before the message is built, because allocating the string may change errno.
        const int code = errno;
        return std::unexpected(os_error("openat2 " + rel, code, fault_of_resolution(code)));
    }
}

// The shared statx core, with this layer's own rule: a file (not a link) without any write
// permission bit is read-only.
std::expected<FileFacts, FileError> statx_at(int dirfd, const char* name, int flags,
                                             const std::string& what) {
    // The error side of stat_at is an errno value, so it can go directly into os_error.
    auto st = fs::detail::stat_at(dirfd, name, flags);
    if (!st) return std::unexpected(os_error("statx " + what, st.error()));
    FileFacts f = st->metadata;
    // A file of mode 0444 gets the read-only attribute and one of 0644 does not. The rule looks at
    // the mode bits alone, not at what this process may do.
    if (!st->writable_by_mode && (f.attributes & kAttrReparsePoint) == 0) {
        f.attributes |= kAttrReadOnly;
    }
    return f;
}

// "a/b/c" gives {"a/b", "c"}, and "c" gives {"", "c"}, where the empty parent stands for the
// folder itself. An empty rel or one ending in a slash gives an empty last part, which parent_of
// refuses.
std::pair<std::string, std::string> split_last(const std::string& rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

// --- DirListing ---------------------------------------------------------------------------

void DirListing::Closer::operator()(DIR* dir) const noexcept {
    // closedir also closes the descriptor beneath the stream, the one list() gave up, so nothing
    // else may close it.
    if (dir) ::closedir(dir);
}

// Three outcomes: a name, an error, or nullopt at the end of the directory. Names come as readdir
// gives them, "." and ".." included.
std::optional<std::expected<ListedName, FileError>> DirListing::next() {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so a
    // stale value would turn a normal end into an error.
    errno = 0;
    const struct dirent* e = ::readdir(dir_.get());
    if (e) return std::expected<ListedName, FileError>(ListedName{e->d_name});
    if (errno != 0)
        return std::expected<ListedName, FileError>(std::unexpect, os_error("readdir", errno));
    return std::nullopt;
}

// The lookup starts from the open stream, so it still finds the right directory after that
// directory has been renamed.
std::expected<FileFacts, FileError> DirListing::facts_of(const std::string& name) const {
    // A single component of this directory, the link itself: nothing is resolved.
    return statx_at(::dirfd(dir_.get()), name.c_str(), AT_SYMLINK_NOFOLLOW, name);
}

// Borrowed: the stream keeps ownership, so the number is valid only while this listing lives.
int DirListing::fd() const noexcept {
    return ::dirfd(dir_.get());
}

// --- ConfinedRoot -------------------------------------------------------------------------

std::expected<ConfinedRoot, FileError> ConfinedRoot::open(const std::filesystem::path& folder) {
    // O_PATH gives an anchor for lookups without needing read permission on the folder. Links in
    // the path to the folder are followed; confinement begins below it.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open " + folder.string(), errno));
    return ConfinedRoot(OwnedFd(fd));
}

// The last component is returned unresolved, so the caller's *at call acts on the entry itself,
// even if it is a link. Holding the parent's descriptor keeps that call in the same directory if
// the path is renamed in between.
std::expected<std::pair<OwnedFd, std::string>, FileError> ConfinedRoot::parent_of(
    const std::string& rel) const {
    auto [parent, last] = split_last(rel);
    // Reached for an empty rel and for one such as "a/". It keeps make_directory, remove and
    // rename from being aimed at the folder itself.
    if (last.empty())
        return std::unexpected(
            own_error(fs::ErrorKind::PermissionDenied, "resolve", "the folder itself"));
    auto fd = open_beneath(fd_.get(), parent, O_PATH | O_DIRECTORY, 0);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return std::pair{std::move(*fd), std::move(last)};
}

std::expected<FileFacts, FileError> ConfinedRoot::facts(const std::string& rel, bool follow) const {
    // An empty rel takes this branch even without follow, since parent_of would refuse it and the
    // folder has no entry name here.
    if (follow || rel.empty()) {
        // The target, resolved beneath the folder: a link out of it is refused here.
        auto fd = open_beneath(fd_.get(), rel, O_PATH, 0);
        if (!fd) return std::unexpected(std::move(fd.error()));
        // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so the facts belong
        // to the very object that was resolved, with no second lookup.
        return statx_at(fd->get(), "", AT_EMPTY_PATH, rel);
    }
    auto parent = parent_of(rel);
    if (!parent) return std::unexpected(std::move(parent.error()));
    return statx_at(parent->first.get(), parent->second.c_str(), AT_SYMLINK_NOFOLLOW, rel);
}

std::expected<OwnedFd, FileError> ConfinedRoot::open_file(const std::string& rel,
                                                          OpenMode mode) const {
    std::uint64_t flags = 0;
    if (mode.read && mode.write) {
        flags = O_RDWR;
    } else if (mode.write) {
        flags = O_WRONLY;
    } else {
        // Also the choice when neither read nor write was asked for.
        flags = O_RDONLY;
    }
    if (mode.create) flags |= O_CREAT;
    // O_EXCL has a defined meaning only with O_CREAT, so exclusive implies create. An existing
    // entry, even a dangling link, then fails with EEXIST.
    if (mode.exclusive) flags |= O_CREAT | O_EXCL;
    if (mode.truncate) flags |= O_TRUNC;
    return open_beneath(fd_.get(), rel, flags, kFileMode);
}

std::expected<OwnedFd, FileError> ConfinedRoot::open_directory(const std::string& rel) const {
    // Opened for reading rather than with O_PATH, because list() reads entries through this
    // descriptor.
    return open_beneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY, 0);
}

std::expected<DirListing, FileError> ConfinedRoot::list(const std::string& rel) const {
    auto fd = open_directory(rel);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // fdopendir takes the descriptor over only when it succeeds. On failure fd still owns it and
    // closes it on return.
    DIR* dir = ::fdopendir(fd->get());
    if (!dir) return std::unexpected(os_error("fdopendir " + rel, errno));
    (void)fd->release();  // the stream owns it now
    return DirListing(dir);
}

std::expected<void, FileError> ConfinedRoot::make_directory(const std::string& rel) const {
    auto parent = parent_of(rel);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // mkdirat does not follow a link in the last component: any existing entry gives EEXIST, which
    // make_directories relies on.
    if (::mkdirat(parent->first.get(), parent->second.c_str(), kDirMode) != 0)
        return std::unexpected(os_error("mkdirat " + rel, errno));
    return {};
}

std::expected<void, FileError> ConfinedRoot::make_directories(const std::string& rel) const {
    // One component at a time, each parent resolved from the folder again, so a link met on
    // the way is followed only where it stays beneath the folder.
    if (rel.empty()) return {};
    std::size_t from = 0;
    for (;;) {
        // For "a/b/c" the rounds make "a", "a/b" and "a/b/c". In the last round slash is npos, so
        // substr takes the whole string.
        const auto slash = rel.find('/', from);
        auto made = make_directory(rel.substr(0, slash));
        // A component that already exists is passed over. Any other failure stops here, and
        // directories made in earlier rounds stay.
        if (!made && made.error().fault() != Fault::AlreadyExists) return made;
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    // The last step may have met an existing non-directory: the result must be a directory.
    auto fd = open_beneath(fd_.get(), rel, O_PATH | O_DIRECTORY, 0);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return {};
}

std::expected<void, FileError> ConfinedRoot::remove(const std::string& rel, bool directory) const {
    auto parent = parent_of(rel);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // The flag must match the entry: without AT_REMOVEDIR a directory is refused, and with it a
    // file is. A directory must be empty, and a link is removed without touching its target.
    if (::unlinkat(parent->first.get(), parent->second.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(os_error("unlinkat " + rel, errno));
    return {};
}

std::expected<void, FileError> ConfinedRoot::rename(const std::string& from, const std::string& to,
                                                    bool replace) const {
    // Both parents are resolved before anything changes, so a bad source or target leaves the tree
    // as it was.
    auto source = parent_of(from);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = parent_of(to);
    if (!target) return std::unexpected(std::move(target.error()));
    const int sfd = source->first.get();
    const int tfd = target->first.get();
    const char* sname = source->second.c_str();
    const char* tname = target->second.c_str();
    // RENAME_NOREPLACE has the kernel check and rename in one step, failing with EEXIST when the
    // target is there.
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(sfd, sname, tfd, tname, flags) == 0) return {};
    // EINVAL can mean an unsupported flag or an impossible move, such as a directory into itself.
    // With replace no flag was passed, so it is final; otherwise the plain renameat below meets an
    // impossible move again and reports it.
    if (errno != EINVAL || replace) return std::unexpected(os_error("renameat2 " + to, errno));
    // A file system without RENAME_NOREPLACE: check, then rename (a race is possible there).
    struct stat st{};
    // Not following links makes a dangling link at the target count as existing.
    if (::fstatat(tfd, tname, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(os_error("renameat " + to, EEXIST));
    if (::renameat(sfd, sname, tfd, tname) != 0)
        return std::unexpected(os_error("renameat " + to, errno));
    return {};
}

std::expected<VolumeSizes, FileError> ConfinedRoot::volume_sizes() const {
    struct statvfs st{};
    if (::fstatvfs(fd_.get(), &st) != 0) return std::unexpected(os_error("fstatvfs", errno));
    // Both counts are in units of f_frsize and are widened before multiplying: 2,000,000 blocks of
    // 4096 bytes are 8,192,000,000, too many for 32 bits. f_bavail leaves out blocks reserved for
    // the superuser.
    return VolumeSizes{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                       static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

// --- descriptors --------------------------------------------------------------------------

std::expected<std::size_t, FileError> read_at(int fd, std::span<std::byte> buf,
                                              std::uint64_t offset) {
    // Short reads are continued, so a result below buf.size() means the end of the file. With 100
    // bytes wanted at offset 200 of a 250-byte file, the first pread gives 50, the next 0, and 50
    // is returned.
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n =
            ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            // pread says EBADF for a descriptor opened only for writing, so it is reported as
            // denied access.
            return std::unexpected(os_error(
                "pread", code, code == EBADF ? Fault::AccessDenied : fault_of_errno(code)));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<void, FileError> write_at(int fd, std::span<const std::byte> bytes,
                                        std::uint64_t offset) {
    std::size_t done = 0;
    // An empty span makes no system call and succeeds.
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            return std::unexpected(os_error(
                "pwrite", code, code == EBADF ? Fault::AccessDenied : fault_of_errno(code)));
        }
        // Going on after zero bytes could loop forever without progress, so it is an error.
        if (n == 0)
            return std::unexpected(
                own_error(fs::ErrorKind::WriteZero, {}, "failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, FileError> set_size(int fd, std::uint64_t size) {
    for (;;) {
        // Growing a file this way adds a range that reads as zeros; the file position does not
        // move.
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
        if (errno == EINTR) continue;
        const int code = errno;
        // ftruncate of a descriptor opened for reading says EINVAL or EBADF.
        const bool read_only = code == EBADF || code == EINVAL;
        return std::unexpected(
            os_error("ftruncate", code, read_only ? Fault::AccessDenied : fault_of_errno(code)));
    }
}

std::expected<FileFacts, FileError> facts_of_fd(int fd) {
    return statx_at(fd, "", AT_EMPTY_PATH, "descriptor");
}

std::expected<void, FileError> set_times(int fd, std::optional<std::int64_t> access,
                                         std::optional<std::int64_t> write) {
    // Ticks are 100 ns each, so 10'000'000 make a second. A missing value becomes UTIME_OMIT,
    // which leaves that time as it is.
    auto spec_of = [](std::optional<std::int64_t> ticks) {
        struct timespec ts{};
        if (!ticks) {
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        const std::int64_t since_1970 = *ticks - kUnixEpochTicks;
        std::int64_t sec = since_1970 / 10'000'000;
        std::int64_t rem = since_1970 % 10'000'000;
        // Division truncates toward zero, but tv_nsec may not be negative, so times before 1970
        // borrow a second. One tick before 1970 gives sec 0 and rem -1, corrected to sec -1 and
        // rem 9,999,999, that is 999,999,900 ns.
        if (rem < 0) {
            rem += 10'000'000;
            --sec;
        }
        ts.tv_sec = static_cast<time_t>(sec);
        ts.tv_nsec = static_cast<long>(rem * 100);
        return ts;
    };
    // futimens fixes this order: access first, then modification.
    const struct timespec times[2] = {spec_of(access), spec_of(write)};
    if (::futimens(fd, times) != 0) return std::unexpected(os_error("futimens", errno));
    return {};
}

}  // namespace tolvarin::platform::confined
