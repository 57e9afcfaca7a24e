// The process logger: one asynchronous writer into rolling files in the log directory.
// Any thread may log; records that do not pass the filter ("tolvarin_desktop_lib=info") cost
// only the check. Use the TLOG_* macros, which skip formatting for filtered records.
#pragma once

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

}  // namespace tolvarin::log

#define TLOG_AT(level, target, ...)                                                   \
    do {                                                                              \
        if (::tolvarin::log::enabled((level), (target)))                             \
            ::tolvarin::log::write((level), (target), __FILE__, __LINE__,            \
                                   ::fmt::format(__VA_ARGS__));                       \
    } while (0)

#define TLOG_ERROR(target, ...) TLOG_AT(::tolvarin::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tolvarin::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tolvarin::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tolvarin::log::Level::Debug, target, __VA_ARGS__)
