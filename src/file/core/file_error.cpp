// The error convention of the file services.
#include "file/core/file_error.hpp"

#include <fmt/format.h>

#include "corvash/sftp/cursor.hpp"

namespace tolvarin::file {

std::string display_path(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    return corvash::sftp::utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

CommandError context_error(std::string_view context, std::string_view text) {
    return CommandError::internal_error(fmt::format("{}: {}", context, text));
}

std::expected<void, CommandError> context_io_error(std::expected<void, IoError> r,
                                                   std::string_view context) {
    if (!r) return std::unexpected(context_error(context, r.error().text));
    return {};
}

CommandError local_failure(const FsError& e, std::string_view subject, std::string_view operation,
                           bool exists_is_own) {
    switch (e.kind) {
        case ErrorKind::NotFound:
            return CommandError::not_found(fmt::format("[local] {}", subject));
        case ErrorKind::PermissionDenied:
            return CommandError::permission_denied(fmt::format("[local] {}", subject));
        case ErrorKind::AlreadyExists:
            if (exists_is_own)
                return CommandError::already_exists(fmt::format("[local] {}", subject));
            break;
        default:
            break;
    }
    return CommandError::internal_error(
        fmt::format("[local] {}: {}", operation, platform::fs::kind_text(e.kind)));
}

}  // namespace tolvarin::file
