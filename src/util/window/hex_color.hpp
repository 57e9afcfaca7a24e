// Colours as the page writes them: "#rgb", "#rrggbb" or "#rrggbbaa" (the "#" optional, blanks
// around ignored, hex digits in either case).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvarin::util {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Errors: "Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or
// #ffffffff", or "invalid digit found in string".
[[nodiscard]] std::expected<Rgba, std::string> parse_hex_color(std::string_view text);

}  // namespace tolvarin::util
