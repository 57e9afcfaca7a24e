// Reads the X server's keyboard state (kept apart: Xlib's macros clash with GoogleTest's).
#pragma once

#include <optional>
#include <string>

namespace tolvarin::testing {

// The keycodes held down on the display named by DISPLAY, as text ("" when none), or nothing
// when no display can be opened.
[[nodiscard]] std::optional<std::string> keys_held_on_display();

}  // namespace tolvarin::testing
