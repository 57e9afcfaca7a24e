// The identifier syntax of agent-host identities, action ids and reasons: 1 to 128 bytes of
// ASCII letters, digits, "-", ".", ":" and "_".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::agent_host {

inline constexpr std::size_t kMaxIdentityBytes = 128;

[[nodiscard]] constexpr bool is_identity(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxIdentityBytes) return false;
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The text when it is present and a valid identity, otherwise nothing.
[[nodiscard]] inline std::optional<std::string> valid_identity(
    const std::optional<std::string>& text) {
    if (text && is_identity(*text)) return text;
    return std::nullopt;
}

}  // namespace tolvarin::agent_host
