// Whether bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF), as a WebSocket text message must be.
#pragma once

#include <cstddef>
#include <span>

namespace tolvarin::conn::ws {

[[nodiscard]] bool is_utf8(std::span<const std::byte> bytes);

}  // namespace tolvarin::conn::ws
