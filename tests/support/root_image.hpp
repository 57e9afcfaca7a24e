// The root window of an X display as `xwd -root` writes it (package x11-apps): the picture a
// remote-desktop server shares, to compare with what a client drew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvarin::testing {

// Red, green and blue bytes, rows packed; `error` names what failed (empty when read).
struct RootImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::string error;
};

// `xwd -root` of `display`, 32-bit pixels only (a 24-bit TrueColor screen).
[[nodiscard]] RootImage grab_root(const std::string& display);

}  // namespace tolvarin::testing
