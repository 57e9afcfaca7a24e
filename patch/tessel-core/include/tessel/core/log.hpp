// Log records of every tessel library: a level, the module target
// ("tessel_connector::connection", "tessel_session::fast_path"), a message and structured
// fields. The records go to one process-wide sink shared by all tessel libraries; the RDP
// client sessions install theirs (the application logger), tests install a recording one.
// Without a sink, warnings and errors are written to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::core {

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

}  // namespace tessel::core
