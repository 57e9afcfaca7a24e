#include "lib/strict_arg.hpp"

namespace tolvarin::lib {

std::expected<std::optional<util::StrictJson>, ArgError> strict_value(const CommandCall& call,
                                                                      std::string_view key) {
    // The ordinary lookup reports a raw body and tells whether the key exists at all.
    auto plain = call.arg<std::optional<shell::Json>>(key);
    if (!plain) return std::unexpected(std::move(plain.error()));
    const std::string& text = call.invoke().json_text;
    if (text.empty()) {
        // A shell that gave no text: fall back to the parsed object (duplicates already merged).
        if (!*plain) return std::optional<util::StrictJson>{};
        auto again = util::parse_strict_json((*plain)->dump());
        if (!again) return std::unexpected(invalid_args(key, call.name(), again.error()));
        return std::optional<util::StrictJson>(std::move(*again));
    }
    auto root = util::parse_strict_json(text);
    if (!root) return std::unexpected(invalid_args(key, call.name(), root.error()));
    const util::StrictJson* found = root->find_last(key);
    if (found == nullptr) return std::optional<util::StrictJson>{};
    return std::optional<util::StrictJson>(*found);
}

}  // namespace tolvarin::lib
