// The process logger: one asynchronous writer into rolling files in the log directory.
// Any thread may log; records that do not pass the filter ("tolvarin_desktop_lib=info") cost
// only the check. Use the TLOG_* macros, which skip formatting for filtered records.
// Messages and field values are written with line breaks and other control characters
// escaped ("\n", "\x1B", ...), so that no text from a page or a peer can forge a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvarin::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Key-value pairs appended to a record's line as " key=value".
using Fields = std::vector<std::pair<std::string, std::string>>;

// True when a record of `level` and `target` passes the filter and a logger is installed.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Queues one record; never blocks on the disk. `file` may be a full path: only its last
// component is written.
void write(Level level, std::string_view target, std::string_view file, unsigned line,
           std::string message, Fields fields = {});

// The log directory: $XDG_STATE_HOME (or ~/.local/state) / com.tolvarin-desktop.app / logs,
// or the relative "logs" when no home can be found. Does not create anything.
[[nodiscard]] std::filesystem::path log_directory();

// The size at which the current file "tolvarin.log" is rotated (4 MiB).
inline constexpr std::uint64_t kFileSizeLimit = 4'194'304;
// How long a normal exit or the panic hook waits for queued records to reach the file.
inline constexpr std::chrono::milliseconds kDrainLimit{200};

// Starts the process logger: creates log_directory(), opens "tolvarin.log" for appending,
// starts the writer thread and arranges a bounded drain at normal exit. Returns the log
// directory. Once per process: a second call, or a directory or file that cannot be made,
// is a panic.
std::filesystem::path init_logging();
// The same in `directory` with a given size limit (start-up uses log_directory()).
std::filesystem::path init_logging_in(const std::filesystem::path& directory,
                                      std::uint64_t size_limit = kFileSizeLimit);

// Tests only: points the process logger at `directory`, replacing any logger installed before
// (its queue is written out first). Returns false, reporting on standard error, when the
// directory or file cannot be made.
[[nodiscard]] bool install_for_testing(const std::filesystem::path& directory,
                                       std::uint64_t size_limit = kFileSizeLimit);

// Waits at most `limit` until every record queued so far is in the file; true when it is.
bool flush(std::chrono::milliseconds limit = kDrainLimit);

// The start banner's text, and the banner record itself (info, target tolvarin_desktop_lib).
[[nodiscard]] std::string start_banner(std::string_view app_version,
                                       std::string_view webview_version);
void log_start_banner(std::string_view app_version, std::string_view webview_version);

}  // namespace tolvarin::log

#define TLOG_AT(level, target, ...)                                       \
    do {                                                                  \
        if (::tolvarin::log::enabled((level), (target)))                  \
            ::tolvarin::log::write((level), (target), __FILE__, __LINE__, \
                                   ::fmt::format(__VA_ARGS__));           \
    } while (0)

#define TLOG_ERROR(target, ...) TLOG_AT(::tolvarin::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tolvarin::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tolvarin::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tolvarin::log::Level::Debug, target, __VA_ARGS__)
