#include "rdp/commands/protocol_records.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "tessel/core/log.hpp"

namespace tolvarin::rdp {
namespace {

constexpr std::string_view TARGET_PREFIX = "tolvarin_desktop_lib::rdp::";

log::Level level_of(tessel::core::LogLevel level) {
    switch (level) {
        case tessel::core::LogLevel::Error:
            return log::Level::Error;
        case tessel::core::LogLevel::Warn:
            return log::Level::Warn;
        case tessel::core::LogLevel::Info:
            return log::Level::Info;
        case tessel::core::LogLevel::Debug:
            break;
    }
    return log::Level::Debug;
}

void write_record(const tessel::core::LogRecord& record) {
    const log::Level level = level_of(record.level);
    // Under the application's own target, which the log's filter passes.
    const std::string target = std::string(TARGET_PREFIX) + std::string(record.target);
    if (!log::enabled(level, target)) return;
    log::Fields fields;
    fields.reserve(record.fields.size());
    for (const auto& field : record.fields) fields.emplace_back(field.name, field.value);
    log::write(level, target, __FILE__, __LINE__, std::string(record.message), std::move(fields));
}

}  // namespace

void route_protocol_records() {
    static std::once_flag once;
    std::call_once(once, [] { (void)tessel::core::set_log_sink(write_record); });
}

}  // namespace tolvarin::rdp
