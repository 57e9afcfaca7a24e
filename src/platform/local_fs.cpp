// The local file system stand-ins of local_fs.hpp, on POSIX calls.
#include "platform/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/fs_core.hpp"

namespace tolvarin::platform::fs {

namespace {

// The shared statx core, with the file services' own rule: a name beginning with "." is
// hidden.
std::expected<LocalMetadata, FsError> statx_at(int dirfd, const char* path, bool follow,
                                               std::string_view name) {
    auto st = detail::stat_at(dirfd, path, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (!st) return std::unexpected(FsError::from_errno(st.error()));
    LocalMetadata m = st->metadata;
    // The name is empty for a path that ends in a slash, so front() needs the check before it.
    if (!name.empty() && name.front() == '.') m.attributes |= kAttrHidden;
    return m;
}

// A static inside the function is built at first use, so the lock and the table below also work
// when called during static initialisation.
std::mutex& drive_mutex() {
    static std::mutex m;
    return m;
}
// Keys are upper-case letters, and C starts out as the root directory. The reference is unguarded:
// hold drive_mutex() for as long as it or an iterator into it is used.
std::map<char, std::filesystem::path>& drives() {
    static std::map<char, std::filesystem::path> table{{'C', "/"}};
    return table;
}

// ASCII only, so the result does not depend on the locale.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::expected<OwnedFd, FsError> open_file(const std::filesystem::path& path, OpenSwitches s) {
    int access = 0;
    // Append counts as writing by itself; the caller need not set `write` too.
    const bool writes = s.write || s.append;
    if (s.read && writes) {
        access = O_RDWR;
    } else if (writes) {
        access = O_WRONLY;
    } else if (s.read) {
        access = O_RDONLY;
    } else {
        return std::unexpected(FsError::from_errno(EINVAL));
    }
    // As std's file options do: truncating or creating needs write access.
    if ((s.truncate || s.create || s.create_new) && !writes)
        return std::unexpected(FsError::from_errno(EINVAL));
    // Emptying a file and only adding to it contradict each other. With create_new the file is new
    // and empty anyway, so the pair is let through.
    if (s.truncate && s.append && !s.create_new)
        return std::unexpected(FsError::from_errno(EINVAL));
    int flags = access | O_CLOEXEC;
    if (s.append) flags |= O_APPEND;
    // create_new overrides create and truncate: O_EXCL makes the call fail with EEXIST when the
    // name is taken, even by a dangling link.
    if (s.create_new) {
        flags |= O_CREAT | O_EXCL;
    } else {
        if (s.create) flags |= O_CREAT;
        if (s.truncate) flags |= O_TRUNC;
    }
    int fd = -1;
    // A signal can interrupt an open that blocks, on a FIFO for example; the call is then simply
    // repeated.
    do {
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(s.create_mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(FsError::from_errno(errno));
    return OwnedFd(fd);
}

std::expected<LocalMetadata, FsError> metadata(const std::filesystem::path& path,
                                               bool follow_links) {
    // The hidden bit goes by the name in the path as given, so a followed link is judged by its
    // own name and not by its target's.
    return statx_at(AT_FDCWD, path.c_str(), follow_links, path.filename().native());
}

void DirReader::Closer::operator()(void* dir) const {
    if (dir) ::closedir(static_cast<DIR*>(dir));
}

std::expected<DirReader, FsError> DirReader::open(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(FsError::from_errno(errno));
    return DirReader(d);
}

// Three outcomes: nothing at the end of the directory, an error when reading it fails, otherwise
// an entry.
std::optional<std::expected<DirReader::Entry, FsError>> DirReader::next() {
    auto* d = static_cast<DIR*>(dir_.get());
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // must be cleared before each call, since the statx of an earlier entry may have left a
        // value there.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return std::unexpected(FsError::from_errno(errno));
            return std::nullopt;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // The metadata is looked up relative to the open directory and without following links, so
        // a dangling link still has some. If the entry vanished since readdir, it is still
        // returned, with the error in place of its metadata. The name is copied because the next
        // readdir may overwrite it.
        Entry entry{std::string(name), statx_at(::dirfd(d), e->d_name, false, name)};
        return entry;
    }
}

std::expected<void, FsError> rename(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    // An existing file at `to` is replaced in one step. Between two file systems the call fails
    // with EXDEV; nothing is copied.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(FsError::from_errno(errno));
    return {};
}

std::expected<void, FsError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) return {};
    // Saved at once, because the lstat below may overwrite errno.
    const int code = errno;
    if (code == EPERM) {
        // POSIX lets unlink refuse a directory with EPERM: tell that from a real refusal.
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return std::unexpected(FsError::from_errno(EISDIR));
    }
    return std::unexpected(FsError::from_errno(code));
}

std::expected<bool, FsError> try_exists(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    // Links are followed, so a dangling one counts as absent, as does a path that runs through a
    // plain file. Other failures, such as EACCES on a parent folder, leave the question open and
    // are errors.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(FsError::from_errno(errno));
}

void map_drive(char letter, std::filesystem::path root) {
    std::lock_guard lock(drive_mutex());
    // A letter already mapped gets the new root.
    drives()[upper(letter)] = std::move(root);
}

void unmap_drive(char letter) {
    std::lock_guard lock(drive_mutex());
    drives().erase(upper(letter));
}

std::vector<char> drive_letters() {
    std::lock_guard lock(drive_mutex());
    std::vector<char> out;
    for (const auto& [letter, root] : drives()) out.push_back(letter);
    return out;
}

// "C:", "c:/x" and "C:\x" have a prefix. "C:x" has none, nor has "1:/x".
bool has_drive_prefix(std::string_view text) {
    if (text.size() < 2 || text[1] != ':') return false;
    const char c = upper(text[0]);
    if (c < 'A' || c > 'Z') return false;
    return text.size() == 2 || text[2] == '/' || text[2] == '\\';
}

std::expected<std::filesystem::path, FsError> local_path(std::string_view text) {
    // Text without a drive goes back unchanged, its backslashes included.
    if (!has_drive_prefix(text)) return std::filesystem::path(std::string(text));
    std::filesystem::path root;
    {
        std::lock_guard lock(drive_mutex());
        auto it = drives().find(upper(text[0]));
        if (it == drives().end()) return std::unexpected(FsError::from_errno(ENOENT));
        // Copied so that the lock can be dropped before the path is built.
        root = it->second;
    }
    std::string rest(text.substr(2));
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // `rest` must not begin with a slash here, since joining an absolute path would discard the
    // root. With D mapped to /mnt/d, "D:\a\b" becomes "/a/b", then "a/b", and gives /mnt/d/a/b;
    // "D:\" leaves nothing and gives the root itself.
    return rest.empty() ? root : root / rest;
}

}  // namespace tolvarin::platform::fs
