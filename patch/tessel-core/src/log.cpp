// The process-wide sink of the tessel libraries' log records.
#include "tessel/core/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace tessel::core {
namespace {

std::mutex g_mutex;
std::shared_ptr<const LogSink> g_sink;

std::string_view level_name(LogLevel l) {
    switch (l) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    return "?";
}

void default_sink(const LogRecord& r) {
    if (r.level < LogLevel::Warn) return;
    std::string line{level_name(r.level)};
    line += ' ';
    line += r.target;
    line += ": ";
    line += r.message;
    for (const auto& f : r.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += f.value;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
    auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock{g_mutex};
    auto prev = std::exchange(g_sink, std::move(next));
    return prev ? *prev : LogSink{};
}

void log_record(LogLevel level, std::string_view target, std::string_view message,
                std::vector<LogField> fields) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock{g_mutex};
        sink = g_sink;
    }
    const LogRecord record{level, target, message, std::move(fields)};
    // Called outside the lock, so a sink may log or replace itself.
    if (sink) {
        (*sink)(record);
    } else {
        default_sink(record);
    }
}

}  // namespace tessel::core
