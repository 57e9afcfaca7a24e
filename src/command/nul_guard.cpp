// NUL bytes in argument texts: the test and the refusal.
#include "command/nul_guard.hpp"

#include <fmt/format.h>

namespace tolvarin::command {

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool holds_nul(const shell::Json& value) {
    // The shell parses call bodies at most core::kJsonMaxDepth deep, which bounds the recursion.
    switch (value.type()) {
        case shell::Json::value_t::string:
            return holds_nul(std::string_view(value.get_ref<const std::string&>()));
        case shell::Json::value_t::object:
            for (const auto& [key, member] : value.items()) {
                if (holds_nul(std::string_view(key)) || holds_nul(member)) return true;
            }
            return false;
        case shell::Json::value_t::array:
            for (const auto& item : value) {
                if (holds_nul(item)) return true;
            }
            return false;
        default:
            return false;
    }
}

CommandError nul_refused(std::string_view name) {
    return CommandError::invalid_parameter(fmt::format("{} holds a NUL byte", name));
}

std::expected<void, CommandError> refuse_nul(std::string_view name, std::string_view text) {
    if (holds_nul(text)) return std::unexpected(nul_refused(name));
    return {};
}

}  // namespace tolvarin::command
