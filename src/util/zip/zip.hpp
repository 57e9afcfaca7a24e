// Zip archives of one local folder under one root folder, and their extraction into a new
// folder. Both build their result under a temporary name beside the destination and move it
// into place at the end without replacing anything, so the destination exists complete or
// not at all. The jobs are blocking: run them on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::command {
class Registry;
}

namespace tolvarin::util::zip {

// A chained error: a message and the causes below it, outermost first.
struct ZipError {
    std::string message;
    std::vector<std::string> causes;

    [[nodiscard]] static ZipError raised(std::string m) { return {std::move(m), {}}; }
    // The message followed by ": " and each cause.
    [[nodiscard]] std::string to_string() const;
};

// The entry name of a relative path given by its components (each a file name as the
// directory listing gave it): "Invalid ZIP path: {path}" for a prefix, root, "." or ".."
// component, "ZIP paths must be UTF-8", "Invalid ZIP path: {component}" for a name holding
// "\" or ":", "Empty ZIP path" for none; otherwise the names joined by "/".
[[nodiscard]] std::expected<std::string, ZipError> zip_path(std::string_view path);
[[nodiscard]] std::expected<std::string, ZipError> zip_path_of(
    const std::vector<std::string>& components);

// Packs the directory `source` into a new archive at `archive` under the root folder `name`.
[[nodiscard]] std::expected<void, ZipError> zip_blocking(const std::string& source,
                                                         const std::string& archive,
                                                         const std::string& name);

// Extracts `archive`, whose entries all lie under `name`, into the new directory `target`.
// With `windows`, "\" in entry names is read as "/" before any check. Note the order: the
// target first, unlike the command's arguments.
[[nodiscard]] std::expected<void, ZipError> unzip_blocking(const std::string& target,
                                                           const std::string& name,
                                                           const std::string& archive,
                                                           bool windows);

// The zip and unzip commands.
void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::zip
