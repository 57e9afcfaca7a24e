// Opens a URL with the desktop's default handler for its scheme (GIO).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvarin::platform {

[[nodiscard]] std::expected<void, std::string> open_with_default_handler(std::string_view url);

}  // namespace tolvarin::platform
