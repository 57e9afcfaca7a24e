// The connector's log records: a level, the module target ("tessel_connector::connection"),
// a message and structured fields. The records go to one process-wide sink; the RDP client
// sessions install theirs (the application logger), tests install a recording one. Without a
// sink, warnings and errors are written to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::connector {

enum class LogLevel { Debug, Info, Warn, Error };

struct LogField {
    std::string_view name;
    std::string value;
};

struct LogRecord {
    LogLevel level;
    std::string_view target;
    std::string_view message;
    std::vector<LogField> fields;
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the sink (an empty function restores the default) and returns the previous one.
// Safe to call from any thread; a record being written meanwhile goes to either sink.
LogSink set_log_sink(LogSink sink);

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::vector<LogField> fields = {});

namespace log_target {
inline constexpr std::string_view CONNECTION = "tessel_connector::connection";
inline constexpr std::string_view CHANNEL_CONNECTION = "tessel_connector::channel_connection";
inline constexpr std::string_view LICENSE_EXCHANGE = "tessel_connector::license_exchange";
inline constexpr std::string_view CONNECTION_ACTIVATION = "tessel_connector::connection_activation";
inline constexpr std::string_view CONNECTION_FINALIZATION =
    "tessel_connector::connection_finalization";
inline constexpr std::string_view CLIENT_SETTINGS = "tessel_connector::client_settings";
}  // namespace log_target

}  // namespace tessel::connector
