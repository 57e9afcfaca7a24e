// Working beneath a directory held open, never by re-resolving a path: every create, open and
// removal names one entry relative to its parent's descriptor and never follows a link, so a
// link planted anywhere below the held directory is refused or removed as a link, not entered.
// Every call blocks: run it on the blocking pool. Distinct descriptors are independent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs_error.hpp"
#include "platform/owned_fd.hpp"

namespace tolvarin::platform::fs {

// open(2) of a directory with O_NOFOLLOW: a link is refused (FilesystemLoop / NotADirectory).
[[nodiscard]] std::expected<OwnedFd, FsError> open_dir(const std::filesystem::path& path);
// The entry `name` of `parent_fd` as a directory (a single component; a link is refused).
[[nodiscard]] std::expected<OwnedFd, FsError> open_dir_at(int parent_fd, const std::string& name);
// mkdirat with mode 0700 (an existing directory is fine), then opened as above.
[[nodiscard]] std::expected<OwnedFd, FsError> make_dir_at(int parent_fd, const std::string& name);
// Creates the file `name` in `parent_fd` for writing, with `mode` (less the umask): O_EXCL, so
// an existing entry (a link included) is never opened or truncated (AlreadyExists), and
// O_NOFOLLOW.
[[nodiscard]] std::expected<OwnedFd, FsError> create_new_file_at(int parent_fd,
                                                                 const std::string& name,
                                                                 unsigned mode = 0600);
// `path` below `dir_fd` (a name, or a path; AT_FDCWD for the working directory) opened as a
// directory, or as a file for reading that never waits on a fifo (O_NONBLOCK), without
// following a link in its last component (FilesystemLoop, or NotADirectory for a link where a
// directory was asked for). Unlike open_dir_at, the name is not checked to be a single one:
// for callers that walk paths they have checked themselves.
[[nodiscard]] std::expected<OwnedFd, FsError> open_dir_nofollow_at(int dir_fd, const char* path);
[[nodiscard]] std::expected<OwnedFd, FsError> open_read_nofollow_at(int dir_fd, const char* path);
// Whether anything (a link included, dangling or not) has that name; a failed check is false.
[[nodiscard]] bool entry_exists_at(int parent_fd, const std::string& name) noexcept;
// Removes the entry: a file or link by unlinkat, a directory with everything below it. A
// missing entry is not an error.
[[nodiscard]] std::expected<void, FsError> remove_tree_at(int parent_fd, const std::string& name);

struct DirEntryAt {
    std::string name;
    bool is_dir = false;  // a real directory, not a link to one
    std::int64_t last_write_unix_ms = 0;
};
// The entries of the open directory, without "." and "..". An entry that vanished while the
// list was read is left out.
[[nodiscard]] std::expected<std::vector<DirEntryAt>, FsError> list_dir_at(int dir_fd);

// Bytes available to this user on the volume of the open directory (f_bavail × f_frsize),
// the stand-in for GetDiskFreeSpaceExW's caller-available bytes.
[[nodiscard]] std::expected<std::uint64_t, FsError> free_bytes(int dir_fd);

}  // namespace tolvarin::platform::fs
