// The debug form of a text in log records and error details: double quotes around it, with
// backslash, double quote and control characters escaped (\n, \r, \t, \0, others as \u{..});
// other characters, also non-ASCII ones, are kept.
#pragma once

#include <string>
#include <string_view>

namespace tolvarin::pure {

[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace tolvarin::pure
