// Reading an argument with a strict reader: the value is taken again from the call's JSON text
// (which keeps duplicate keys and 22.0 apart from 22), and the reader's message becomes the
// shell's invalid-args text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/call.hpp"
#include "core/strict_json.hpp"

namespace tolvarin::command {

// The strict tree of argument `key`, or null when the key is absent. Errors as CommandCall::arg
// (a raw body; an unreadable JSON text).
[[nodiscard]] std::expected<std::optional<core::StrictJson>, ArgError> strict_value(
    const CommandCall& call, std::string_view key);

// Reads a required argument with `read` (StrictJson -> expected<T, std::string>); absent and
// null are refused: absent with the missing-key reason, null by the reader itself.
template <class T, class Reader>
[[nodiscard]] std::expected<T, ArgError> strict_arg(const CommandCall& call, std::string_view key,
                                                    Reader read) {
    auto value = strict_value(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
        return std::unexpected(
            invalid_args(key, call.name(), missing_key_reason(call.name(), key)));
    }
    auto r = read(**value);
    if (!r) return std::unexpected(invalid_args(key, call.name(), r.error()));
    return std::move(*r);
}

// Reads an optional argument: absent or null is none.
template <class T, class Reader>
[[nodiscard]] std::expected<std::optional<T>, ArgError> strict_optional_arg(const CommandCall& call,
                                                                            std::string_view key,
                                                                            Reader read) {
    auto value = strict_value(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value || (*value)->is_null()) return std::optional<T>{};
    auto r = read(**value);
    if (!r) return std::unexpected(invalid_args(key, call.name(), r.error()));
    return std::optional<T>(std::move(*r));
}

}  // namespace tolvarin::command
