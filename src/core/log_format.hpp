// The layout of log records: the filter, the one-line text of a record, and the names of the
// rolling log files. Pure functions, so that the exact line can be tested without a clock,
// a time zone or a file; the timestamp and escaping helpers are also allocation-free, for the
// signal-handler path of the panic hook.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace tolvarin::log {

// One record as the logging thread hands it to the writer.
struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string target;
    std::string file;  // last path component only
    unsigned line = 0;
    std::string message;
    Fields fields;
};

// The directive "tolvarin_desktop_lib=info": the own library's records at info and above.
inline constexpr std::string_view kFilterTarget = "tolvarin_desktop_lib";

[[nodiscard]] bool passes_filter(Level level, std::string_view target) noexcept;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// The last path component of `path` ("" stays "").
[[nodiscard]] std::string_view file_name_of(std::string_view path) noexcept;

// Writes "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM" (32 characters) for the instant `time` in a zone
// `utc_offset` seconds east of UTC into `out`; the offset is shown rounded to whole minutes.
// Returns the number of characters written. Async-signal-safe.
inline constexpr std::size_t kTimestampLength = 32;
std::size_t format_timestamp(char (&out)[kTimestampLength], std::int64_t unix_micros,
                             std::int32_t utc_offset) noexcept;

// The local zone's offset from UTC (seconds east) at `time`, from the C library's time zone.
[[nodiscard]] std::int32_t local_utc_offset(std::chrono::system_clock::time_point time) noexcept;

// Appends `text` with line breaks and other control characters escaped, so that text from a
// page or a peer can never start a line of its own: "\n", "\r", "\t", "\\" for a backslash,
// "\xHH" for other C0 controls, DEL and bytes that are not UTF-8, "\u{HHHH}" for the Unicode
// line breaks (U+0085, U+2028, U+2029) and other C1 controls. Valid UTF-8 text passes as is.
void append_escaped(std::string& out, std::string_view text);

// The same into a fixed buffer: writes at most `capacity` bytes (whole escapes only) and
// returns how many. Async-signal-safe.
std::size_t escape_into(char* out, std::size_t capacity, std::string_view text) noexcept;

// The record's line with its line feed: time, level right-aligned in six, "target:",
// "file:line", message, then " key=value" per field; one blank between fields.
[[nodiscard]] std::string format_line(const Record& record, std::int32_t utc_offset);

// Log file names: "tolvarin.log" is the current file, "tolvarin.N.log" archive N.
inline constexpr std::string_view kFilePrefix = "tolvarin";
inline constexpr std::string_view kFileSuffix = "log";
inline constexpr int kArchivesKept = 4;

[[nodiscard]] std::string current_file_name();
[[nodiscard]] std::string archive_file_name(std::uint64_t n);

// What a directory entry's name says: the current file (0), archive N (N >= 1), or nothing.
[[nodiscard]] std::optional<std::uint64_t> parse_log_file_name(std::string_view name) noexcept;

}  // namespace tolvarin::log
