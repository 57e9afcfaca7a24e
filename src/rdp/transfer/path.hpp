// Turning the names of a server's file list into relative paths that are safe below a session
// folder, and choosing a local name that collides with nothing already there.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rdp/transfer/error.hpp"

namespace tolvarin::rdp::transfer {

// Attempts of resolve_filename_conflict: the name itself and 9,999 numbered names.
inline constexpr int MAX_CONFLICT_ATTEMPTS = 10'000;

// A listed name as a relative path whose components are joined by "\": separators "\" and "/";
// a leading drive, "\\?\" (with a drive or "UNC\server\share") or "\\server\share" prefix is
// skipped; reserved characters (controls, 127-159, " * : < > ? |) become "_"; trailing dots and
// blanks are removed. Invalid (InvalidPath): a NUL, a "." or ".." component, a component left
// empty or blank, a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, before the first
// dot, any case), or nothing left at all.
[[nodiscard]] std::expected<std::string, TransferError> sanitize_relative_path(
    std::string_view name);

// The components of a relative path made by sanitize_relative_path.
[[nodiscard]] std::vector<std::string> split_relative_path(std::string_view relative_path);

// `name` when `taken(name)` is false, else the first of "stem (n).ext" (or "stem (n)") for n
// from 1 to 9,999 that is not taken. The extension starts at the last "."; a name whose only
// dot is its first character, and "..", have none. Logs a warning when the candidate numbered
// 9,999 is reached; when every name is taken, nothing (so no name is handed out twice).
[[nodiscard]] std::optional<std::string> resolve_filename_conflict(
    std::string_view name, const std::function<bool(const std::string&)>& taken);

}  // namespace tolvarin::rdp::transfer
