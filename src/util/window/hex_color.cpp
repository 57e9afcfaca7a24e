#include "util/window/hex_color.hpp"

#include <cctype>

namespace tolvarin::util {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<std::uint8_t, std::string> pair(char hi, char lo) {
    int h = hex_value(hi);
    int l = hex_value(lo);
    if (h < 0 || l < 0) return std::unexpected(std::string("invalid digit found in string"));
    return static_cast<std::uint8_t>(h * 16 + l);
}

}  // namespace

std::expected<Rgba, std::string> parse_hex_color(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);

    std::string digits;
    if (text.size() == 3) {
        for (char c : text) digits += {c, c};
        digits += "ff";
    } else if (text.size() == 6) {
        digits = std::string(text) + "ff";
    } else if (text.size() == 8) {
        digits = std::string(text);
    } else {
        return std::unexpected(std::string(
            "Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or "
            "#ffffffff"));
    }
    std::uint8_t channel[4];
    for (int i = 0; i < 4; ++i) {
        auto v = pair(digits[static_cast<std::size_t>(2 * i)],
                      digits[static_cast<std::size_t>(2 * i + 1)]);
        if (!v) return std::unexpected(v.error());
        channel[i] = *v;
    }
    return Rgba{channel[0], channel[1], channel[2], channel[3]};
}

}  // namespace tolvarin::util
