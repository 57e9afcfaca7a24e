// The descriptor-relative core under the folder facilities (local_fs, confined_fs, dir_at,
// remove_tree): one statx of a path relative to a directory descriptor, made into the one
// metadata type; a directory's stream over a copy of its descriptor; the removal of one entry
// with everything below it. Private to src/platform.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/fs_error.hpp"
#include "platform/fs_metadata.hpp"

namespace tolvarin::platform::fs::detail {

// What the statx says, with the attribute bits every facility shares (directory, reparse
// point) and no facility's own rule.
struct Stat {
    Metadata metadata;
    bool writable_by_mode = false;  // some write permission bit is set
    std::int64_t last_write_unix_ms = 0;
};

// statx(dir_fd, path, flags) with the basic facts and the birth time. Errors: the errno.
[[nodiscard]] std::expected<Stat, int> stat_at(int dir_fd, const char* path, int flags) noexcept;

struct DirCloser {
    void operator()(DIR* dir) const noexcept;
};
using DirStream = std::unique_ptr<DIR, DirCloser>;
// A directory stream over a copy of `dir_fd` (which stays the caller's), at its start.
// Errors: the errno.
[[nodiscard]] std::expected<DirStream, int> dir_stream(int dir_fd) noexcept;

// Removes the entry `name` of `parent_fd`: a file or link by unlinkat, a directory (entered by
// openat with O_NOFOLLOW, never through a link) with everything below it. A missing entry is
// not an error; the first failure ends the walk.
[[nodiscard]] std::expected<void, FsError> remove_entry_at(int parent_fd, const std::string& name);

}  // namespace tolvarin::platform::fs::detail
