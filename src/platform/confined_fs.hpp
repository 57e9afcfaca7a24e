// File work confined to one shared folder: every request names a path relative to a folder
// held open (its descriptor), and the kernel resolves that path beneath the folder, refusing
// any step that would leave it ("..", an absolute link, a link that climbs out, a magic link
// of /proc). Nothing here ever joins the folder's path with a name and opens the result, so a
// link planted or swapped inside the folder can never carry a request outside it.
//
// Stand-in for the Windows file calls of a redirected drive (CreateFileW, positional reads and
// writes, SetFileInformationByHandle, CreateDirectoryW, DeleteFileW, RemoveDirectoryW,
// MoveFileExW, FindFirstFileExW, GetDiskFreeSpaceExW): openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, mkdirat, unlinkat, renameat2, pread/pwrite, ftruncate, statx,
// fstatvfs, fdopendir and futimens. A symbolic link is a name-surrogate reparse point; share
// modes have no counterpart (another holder never blocks an open).
//
// Relative paths are '/'-joined components that the caller has already checked (no ".", no
// "..", no empty component); the empty path is the folder itself. Every call blocks; retries
// of EINTR and short transfers happen here and nowhere above.
//
// Threads: a `ConfinedRoot` may be shared between threads (its descriptor is only read);
// a `DirListing` is used by one thread at a time.
#pragma once

#include <dirent.h>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs_error.hpp"
#include "platform/fs_metadata.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform::confined {

// The folder facilities' one error (fs_error.hpp). This layer names every failed step in
// `operation` ("openat2 a/b", "pwrite"), so message() reads "openat2 a/b: No such file or
// directory (os error 2)"; fault() is what it means to the peer. Resolutions beneath the folder
// and writes give EXDEV/ELOOP and EBADF their fault themselves (see Fault).
using Fault = fs::Fault;
using FileError = fs::FsError;
using fs::fault_of_errno;

// Windows attribute bits and the reparse tag this layer reports (fs_metadata.hpp).
using fs::kAttrDirectory;
using fs::kAttrReadOnly;
using fs::kAttrReparsePoint;
using fs::kReparseNameSurrogate;
using fs::kReparseTagSymlink;
using fs::kUnixEpochTicks;

// The facts of one path, in the folder facilities' one metadata type. This layer's own rule:
// read-only is a file (not a link) without any write permission bit.
using FileFacts = fs::Metadata;

// How a file is opened (the Windows create dispositions map onto these).
struct OpenMode {
    bool read = false;
    bool write = false;
    bool create = false;     // O_CREAT
    bool exclusive = false;  // O_EXCL: an existing entry (a link included) is never opened
    bool truncate = false;   // O_TRUNC
};

// Sizes of the volume holding the folder (fstatvfs): total bytes, bytes available to this
// user.
struct VolumeSizes {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

// One entry of a listing, as the directory gives it.
struct ListedName {
    std::string name;  // raw bytes
};

class ConfinedRoot;

// A listing of one directory opened beneath the folder; the entries come in the system's
// order, "." and ".." included (callers skip them). Owns its DIR stream.
class DirListing {
  public:
    // The next name; nothing at the end; an error for a failed read.
    [[nodiscard]] std::optional<std::expected<ListedName, FileError>> next();
    // The facts of an entry of this directory, the link itself when it is one.
    [[nodiscard]] std::expected<FileFacts, FileError> facts_of(const std::string& name) const;
    // The directory's own descriptor (valid while the listing lives).
    [[nodiscard]] int fd() const noexcept;

  private:
    friend class ConfinedRoot;
    struct Closer {
        void operator()(DIR* dir) const noexcept;
    };
    explicit DirListing(DIR* dir) : dir_(dir) {}
    std::unique_ptr<DIR, Closer> dir_;
};

// The shared folder, held open. Every operation takes a path relative to it.
class ConfinedRoot {
  public:
    // Opens the folder (a directory; the path itself may pass through links, as the user
    // chose it).
    [[nodiscard]] static std::expected<ConfinedRoot, FileError> open(
        const std::filesystem::path& folder);

    // The facts of the path; with `follow`, of what a final link points to, and only when that
    // target resolves beneath the folder (a link out of it fails with AccessDenied).
    [[nodiscard]] std::expected<FileFacts, FileError> facts(const std::string& rel,
                                                            bool follow) const;

    // Opens a file; a final link is followed only to a target beneath the folder.
    [[nodiscard]] std::expected<OwnedFd, FileError> open_file(const std::string& rel,
                                                              OpenMode mode) const;
    // Opens a directory for reading (its listing, its times).
    [[nodiscard]] std::expected<OwnedFd, FileError> open_directory(const std::string& rel) const;
    // Starts a listing of the directory.
    [[nodiscard]] std::expected<DirListing, FileError> list(const std::string& rel) const;

    // mkdirat of the last component in its parent; an existing entry is AlreadyExists.
    [[nodiscard]] std::expected<void, FileError> make_directory(const std::string& rel) const;
    // The directory and every missing parent, each step resolved beneath the folder again.
    [[nodiscard]] std::expected<void, FileError> make_directories(const std::string& rel) const;
    // unlinkat of a file or link (directory = false) or an empty directory.
    [[nodiscard]] std::expected<void, FileError> remove(const std::string& rel,
                                                        bool directory) const;
    // renameat2 between two paths beneath the folder. Without `replace` an existing target is
    // AlreadyExists (RENAME_NOREPLACE, or a check and a plain rename where the file system
    // does not take the flag).
    [[nodiscard]] std::expected<void, FileError> rename(const std::string& from,
                                                        const std::string& to, bool replace) const;

    [[nodiscard]] std::expected<VolumeSizes, FileError> volume_sizes() const;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  private:
    explicit ConfinedRoot(OwnedFd fd) : fd_(std::move(fd)) {}
    // The parent directory of `rel`, opened beneath the folder (O_PATH), and the last name.
    [[nodiscard]] std::expected<std::pair<OwnedFd, std::string>, FileError> parent_of(
        const std::string& rel) const;
    OwnedFd fd_;
};

// Descriptor work on an opened file.

// Reads up to buf.size() bytes at `offset`, across short reads, until the buffer is full or
// the end of the file; returns the bytes read. EBADF (a descriptor opened for writing only) is
// AccessDenied.
[[nodiscard]] std::expected<std::size_t, FileError> read_at(int fd, std::span<std::byte> buf,
                                                            std::uint64_t offset);
// Writes every byte at `offset`; a write that takes nothing is an error ("failed to write
// whole buffer"). EBADF (a descriptor opened for reading) is AccessDenied.
[[nodiscard]] std::expected<void, FileError> write_at(int fd, std::span<const std::byte> bytes,
                                                      std::uint64_t offset);
[[nodiscard]] std::expected<void, FileError> set_size(int fd, std::uint64_t size);
[[nodiscard]] std::expected<FileFacts, FileError> facts_of_fd(int fd);
// Sets the access and last-write times (100-ns ticks since 1601); nothing keeps a time.
[[nodiscard]] std::expected<void, FileError> set_times(int fd, std::optional<std::int64_t> access,
                                                       std::optional<std::int64_t> write);

}  // namespace tolvarin::platform::confined
