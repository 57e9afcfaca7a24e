// Taming file names the server puts in its file list before anything acts on them: no
// parent-directory steps, no drive or "\\?\" prefix, no empty or dot-only names.
#pragma once

#include "tessel/cliprdr/file_list.hpp"

namespace tessel::cliprdr {

// The name used for a descriptor whose name cannot be made safe; the entry keeps its place so
// that file indexes stay those of the server's list.
inline constexpr std::string_view UNNAMED_FILE = "unnamed_file";

enum class SanitizeOutcome : std::uint8_t { Unchanged, Changed, Rejected };

// Rewrites a received descriptor in place: trailing NULs stripped; a name with separators is
// split into components, empty "." and ".." components dropped, a leading drive designator or
// "?" (what is left of "\\?\", with a drive after it) dropped; the last component becomes the
// name and the others, joined with "\", the relative path. A name that is empty, holds a NUL,
// is "." or "..", or leaves no component becomes "unnamed_file" with no path. Logs a warning
// under "tessel_cliprdr" for every change or rejection.
SanitizeOutcome sanitize_remote_descriptor(FileDescriptor& descriptor);

}  // namespace tessel::cliprdr
