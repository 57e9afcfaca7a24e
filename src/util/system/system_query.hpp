// The machine and installation questions behind machine_id, port_available and
// first_version, as plain functions that the commands wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"

namespace tolvarin::util::system {

// The start banner's marker, followed in the banner by the version.
inline constexpr std::string_view kBannerMarker = "tolvarin-desktop start, version: ";

// The version that a log line's start banner names, or nothing. Only a banner record counts:
// the line's message (after time, level, "tolvarin_desktop_lib:" and file:line) must begin
// with "======= " and the marker, so text that a page or a peer had logged inside another
// record cannot pose as a start. The version runs to the first comma or blank.
[[nodiscard]] std::optional<std::string> banner_version(std::string_view line);

// Searches tolvarin.4.log down to tolvarin.1.log, then tolvarin.log in `log_dir`, line by
// line, for the first banner. Unreadable files, and files from their first invalid UTF-8
// line on, are skipped silently. Nothing when no file holds a banner.
[[nodiscard]] std::optional<std::string> find_first_version(const std::filesystem::path& log_dir);

// The answer of port_available: success, AlreadyExists "port N", PermissionDenied
// "port N: <reason>", or InternalError "bind port N: <reason>".
[[nodiscard]] std::expected<void, command::CommandError> check_port_available(std::uint16_t port);

}  // namespace tolvarin::util::system
