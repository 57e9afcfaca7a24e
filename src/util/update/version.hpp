// Semantic versions (MAJOR.MINOR.PATCH, an optional "-" pre-release and "+" build part) and
// their precedence, which decides whether an offered version is an update.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::util::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

// Nothing for a text that is not a semantic version (leading zeros, empty identifiers,
// characters outside [0-9A-Za-z-], a missing part).
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Precedence: the numbers, then a release above its pre-releases, then the pre-release
// identifiers one by one (numbers below words); the build part does not count.
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tolvarin::util::update
