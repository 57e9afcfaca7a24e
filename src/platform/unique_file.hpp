// A new file under a name no other file has: a temporary file beside another one, a download
// that lands before it is checked.
//
// Threads: the call keeps no state.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/owned_fd.hpp"
#include "platform/sys_error.hpp"

namespace tolvarin::platform {

struct UniqueFile {
    std::filesystem::path path;
    OwnedFd fd;
};

// Creates the file `prefix` followed by six characters chosen so that the name is new in its
// folder (mkostemp): open for reading and writing, mode 0600 whatever the umask, close-on-exec.
// The caller removes it. Errors: System, the errno of the last attempt (EEXIST when every name
// tried was taken).
[[nodiscard]] std::expected<UniqueFile, SysError> create_unique_file(
    const std::filesystem::path& prefix);

}  // namespace tolvarin::platform
