// FileInfo: the one description of a file, directory or drive root that the page receives
// from either side, how it is built from metadata, and its two JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "file/core/target.hpp"
#include "shell/shell.hpp"

namespace tolvarin::file {

struct FileInfo {
    std::string type;  // "d", "l", "-" or "p"
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t modify_time = 0;  // milliseconds since 1970
    std::uint64_t access_time = 0;
    std::optional<std::uint32_t> owner;
    std::optional<std::uint32_t> group;
    std::optional<std::string> rights;
    std::optional<std::string> longname;
};

// Why an entry could not become a FileInfo; to_string() is its text with causes.
struct FileInfoError {
    std::string text;
    [[nodiscard]] const std::string& to_string() const { return text; }
};

// Builds the record. Remote attributes without a modification or access time fail with
// "[remote] modified: invalid data" / "[remote] accessed: invalid data" (modification first);
// a local time before 1970 fails with "second time provided was later than self". The
// long name's date is the machine's local time at that instant ("%b %d %R", C locale).
[[nodiscard]] std::expected<FileInfo, FileInfoError> file_info(const Metadata& metadata,
                                                               std::string name);
// A drive root entry ("C:/", type "p", zeros and nulls).
[[nodiscard]] FileInfo drive_info(char letter);

// The compact JSON object, keys in the order type, name, size, modifyTime, accessTime, owner,
// group, rights, longname; absent values as null.
[[nodiscard]] std::string file_info_json(const FileInfo& info);
[[nodiscard]] shell::OrderedJson file_info_value(const FileInfo& info);
// Sends "[" + the objects joined by "," + "]" as one JSON message on `channel`. The error
// text when the page can no longer take messages.
[[nodiscard]] std::expected<void, std::string> entries_json_response(const shell::Channel& channel,
                                                                     std::vector<FileInfo> entries);

}  // namespace tolvarin::file
