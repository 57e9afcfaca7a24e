// The error convention of the file services: the I/O error that handles of either side fail
// with, the context converters that turn failures into the command error, and the mapping of
// local failures by their kind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "corvash/sftp/error.hpp"
#include "platform/local_fs.hpp"

namespace tolvarin::file {

using platform::fs::ErrorKind;
using platform::fs::FsError;

// An I/O error of a handle of either side: its kind and its display text in alternate form
// (an operating-system error's message and code, or the text it was made with).
struct IoError {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    [[nodiscard]] static IoError from_fs(const FsError& e) { return {e.kind, e.message()}; }
    [[nodiscard]] static IoError from_sftp(const corvash::sftp::IoError& e) {
        return {e.kind == corvash::sftp::IoError::Kind::BrokenPipe ? ErrorKind::BrokenPipe
                                                                   : ErrorKind::Other,
                e.text};
    }
    [[nodiscard]] static IoError other(std::string t) { return {ErrorKind::Other, std::move(t)}; }
    [[nodiscard]] const std::string& to_string() const { return text; }
};

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// internal-error "<context>: <text>".
[[nodiscard]] command::CommandError context_error(std::string_view context, std::string_view text);

using command::CommandError;

[[nodiscard]] std::expected<void, CommandError> context_io_error(std::expected<void, IoError> r,
                                                                 std::string_view context);
template <class T>
[[nodiscard]] std::expected<T, CommandError> context_io_error_value(std::expected<T, IoError> r,
                                                                    std::string_view context) {
    if (!r) return std::unexpected(context_error(context, r.error().text));
    return std::move(*r);
}
template <class T>
[[nodiscard]] std::expected<T, CommandError> context_io_read(std::expected<T, IoError> r) {
    return context_io_error_value(std::move(r), "read");
}
template <class T>
[[nodiscard]] std::expected<T, CommandError> context_sftp_error(
    std::expected<T, corvash::sftp::client::Error> r, std::string_view context) {
    if (!r)
        return std::unexpected(context_error(context, corvash::sftp::client::to_string(r.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// A local failure by its kind: NotFound, PermissionDenied and (when `exists_is_own`)
// AlreadyExists become their codes with "[local] <subject>"; every other kind becomes
// internal-error "[local] <operation>: <kind text>".
[[nodiscard]] CommandError local_failure(const FsError& e, std::string_view subject,
                                         std::string_view operation, bool exists_is_own = false);

}  // namespace tolvarin::file
