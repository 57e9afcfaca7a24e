// Private X displays for remote-desktop peers: a Xvfb of its own, and its root window as
// `xwd -root` writes it (package x11-apps), the picture a server shares, to compare with what a
// client drew.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tolvarin::testing {

// Red, green and blue bytes, rows packed; `error` names what failed (empty when read).
struct RootImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
    std::string error;
};

// `xwd -root` of `display`, 32-bit pixels only (a 24-bit TrueColor screen); `xauthority`: the
// display's authority file when it wants a cookie (a user session's display).
[[nodiscard]] RootImage grab_root(const std::string& display, const std::string& xauthority = {});

// A Xvfb on a display it picks itself (so fixtures started at the same time never pick the same
// one), listening on no TCP port, ready once its socket exists. `screen` as Xvfb takes it, such
// as "1024x768x24". On failure `process` may be empty and `error` says why.
struct PrivateXvfb {
    std::unique_ptr<ChildProcess> process;
    std::string display;  // ":N"
    std::string error;
};
[[nodiscard]] PrivateXvfb start_private_xvfb(const std::string& screen);

}  // namespace tolvarin::testing
