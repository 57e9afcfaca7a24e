// Where the client's log records go. The library knows no logger of its own: the embedding
// program installs a handler (the application forwards to its process log); without one,
// records are dropped. Targets: "corvash_sftp::client" and "corvash_sftp::client::rawsession".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvash::sftp {

enum class LogLevel { Error, Warn, Info, Debug };

using LogHandler =
    std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty function, removes) the handler. Thread-safe; the handler may be
// called from any thread and must not call back into the session that logs.
void set_log_handler(LogHandler handler);

inline constexpr std::string_view kLogClient = "corvash_sftp::client";
inline constexpr std::string_view kLogRawSession = "corvash_sftp::client::rawsession";

namespace detail {
void log(LogLevel level, std::string_view target, std::string_view message);
}  // namespace detail

}  // namespace corvash::sftp
