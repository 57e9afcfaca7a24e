// UTF-8 validation with a description of the first invalid sequence, for texts read from
// files and from sealed secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::util {

// Nothing when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); otherwise e.g. "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 7".
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view text);

}  // namespace tolvarin::util
