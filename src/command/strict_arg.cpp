#include "command/strict_arg.hpp"

namespace tolvarin::command {

std::expected<std::optional<core::StrictJson>, ArgError> strict_value(const CommandCall& call,
                                                                      std::string_view key) {
    // The ordinary lookup reports a raw body and tells whether the key exists at all.
    auto plain = call.arg<std::optional<shell::Json>>(key);
    if (!plain) return std::unexpected(std::move(plain.error()));
    const std::string& text = call.invoke().json_text;
    if (text.empty()) {
        // A shell that gave no text: fall back to the parsed object (duplicates already merged).
        if (!*plain) return std::optional<core::StrictJson>{};
        auto again = core::parse_strict_json((*plain)->dump());
        if (!again) return std::unexpected(invalid_args(key, call.name(), again.error()));
        return std::optional<core::StrictJson>(std::move(*again));
    }
    auto root = core::parse_strict_json(text);
    if (!root) return std::unexpected(invalid_args(key, call.name(), root.error()));
    const core::StrictJson* found = root->find_last(key);
    if (found == nullptr) return std::optional<core::StrictJson>{};
    return std::optional<core::StrictJson>(*found);
}

}  // namespace tolvarin::command
