// The `log` command: the user interface writes its own records at a level it names.
// Page text goes through the same escaping as every message, so it cannot forge lines.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/log/log_command.hpp"

#include "core/log.hpp"
#include "core/panic.hpp"

namespace tolvarin::util {

namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::log";

// The `level` argument's names, compared exactly.
enum class LogLevel { Panic, Error, Warn, Info, Debug };

constexpr std::pair<std::string_view, LogLevel> kLevelNames[] = {
    {"Panic", LogLevel::Panic}, {"Error", LogLevel::Error}, {"Warn", LogLevel::Warn},
    {"Info", LogLevel::Info},   {"Debug", LogLevel::Debug},
};

std::optional<LogLevel> level_named(std::string_view name) {
    for (const auto& [text, level] : kLevelNames) {
        if (text == name) return level;
    }
    return std::nullopt;
}

std::string unknown_level(std::string_view name) {
    return fmt::format(
        "unknown variant `{}`, expected one of `Panic`, `Error`, `Warn`, `Info`, `Debug`", name);
}

// `level` is the bare name ("Warn") or an object whose only key is the name, with null
// ({"Warn": null}); anything else is an argument error.
std::expected<LogLevel, command::ArgError> read_level(const command::CommandCall& call) {
    auto value = call.arg<shell::Json>("level");
    if (!value) return std::unexpected(std::move(value.error()));
    auto fail = [&](std::string reason) {
        return std::unexpected(command::invalid_args("level", call.name(), reason));
    };
    if (value->is_string()) {
        const auto& name = value->get_ref<const std::string&>();
        if (auto level = level_named(name)) return *level;
        return fail(unknown_level(name));
    }
    if (value->is_object() && value->size() == 1) {
        const auto entry = value->begin();
        const std::string& name = entry.key();
        const shell::Json& inner = entry.value();
        const auto level = level_named(name);
        if (!level) return fail(unknown_level(name));
        if (!inner.is_null()) {
            return fail(fmt::format("invalid type: {} `{}`, expected unit", inner.type_name(),
                                    inner.dump()));
        }
        return *level;
    }
    return fail(fmt::format("invalid type: {}, expected enum LogLevel", value->type_name()));
}

command::CommandResult log_command(command::CommandCall& /*call*/, LogLevel level,
                                   const std::string& content) {
    switch (level) {
        case LogLevel::Error:
            TLOG_ERROR(kTarget, "{}", content);
            break;
        case LogLevel::Warn:
            TLOG_WARN(kTarget, "{}", content);
            break;
        case LogLevel::Info:
            TLOG_INFO(kTarget, "{}", content);
            break;
        case LogLevel::Debug:
            break;
        case LogLevel::Panic:
            panic(content);
    }
    return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_log_command(command::Registry& r) {
    // The page's log text is data, and may hold anything: no NUL rule.
    r.add(command::at_once("log", command::unlogged(kTarget), &log_command,
                           command::data(command::custom<LogLevel>("level", &read_level)),
                           command::data(command::value<std::string>("content"))));
}

}  // namespace tolvarin::util
