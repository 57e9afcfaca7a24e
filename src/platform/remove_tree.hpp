// Removing a directory with everything below it without ever following a link: the walk
// descends by openat(O_DIRECTORY | O_NOFOLLOW) from the parent's descriptor and removes by
// unlinkat on that descriptor, so no entry is checked by name and then acted on by name. A
// link swapped in anywhere during the walk is removed as a link (or refused), never entered.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/fs_error.hpp"

namespace tolvarin::platform::fs {

// Removes `path` and its contents. A link given as `path` is removed itself; a path that is
// neither a directory nor a link fails with NotADirectory; the first failure ends the walk,
// leaving what was not yet removed.
[[nodiscard]] std::expected<void, FsError> remove_tree(const std::filesystem::path& path);

// The same for the directory open as `dir_fd` (not closed) : only its contents.
[[nodiscard]] std::expected<void, FsError> remove_contents(int dir_fd);

}  // namespace tolvarin::platform::fs
