// Whole-file replacement that a crash cannot tear: write a temporary file beside the target,
// flush it to disk, rename it over the target and flush the directory entry.
#pragma once

#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::platform {

// The prefix of temporary files: "<target name>.tmp-", followed by a unique suffix.
[[nodiscard]] std::string atomic_temp_prefix(const std::filesystem::path& target);

// Replaces `target` with `bytes`, creating the parent directory when it is missing. The new
// file gets exactly `mode` (the umask does not apply). On failure the target is untouched and the
// temporary file removed; the error names the step, the path and the system's reason.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Removes temporary files that a write interrupted by a crash left beside `target`.
void remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace tolvarin::platform
