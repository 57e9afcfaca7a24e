// Real input for the interface tests: pointer clicks and key strokes through XTest, and where
// the application's window lies on the screen. Kept apart from the tests: Xlib's macros clash
// with GoogleTest's. Each call opens its own connection to the display named by DISPLAY.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace tolvarin::e2e_ui {

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// The screen position of the top-left corner of the client area of the window that process
// `pid` shows (found through _NET_WM_PID), or nothing when there is none yet.
[[nodiscard]] std::optional<ScreenPoint> window_origin(pid_t pid);

// The width (x) and height (y) of the client area of that window.
[[nodiscard]] std::optional<ScreenPoint> window_size(pid_t pid);

// Asks for the window of process `pid` to take this size, as a user's drag of its border does.
[[nodiscard]] bool resize_window(pid_t pid, int width, int height);

// Moves the pointer to `at` and clicks the left button there.
[[nodiscard]] bool click_at(ScreenPoint at);

// Presses a button at `from`, moves to `to` in small steps as a hand does (a drag starts
// only after the pointer has moved a little with the button held), and releases it there.
// `button` is the one held (1 left, 3 right); with `alt` the Alt key is held too, as the window
// manager's own drags of a window (Alt and the right button resize it) want.
[[nodiscard]] bool drag_to(ScreenPoint from, ScreenPoint to, int button = 1, bool alt = false);

// Types `text` as key strokes (ASCII; "\n" is Return), with Shift where a character needs it.
[[nodiscard]] bool type_text(const std::string& text);

// Presses the key named by an X keysym name ("t", "Escape") with Control and/or Shift held.
[[nodiscard]] bool press_key(const std::string& keysym, bool control, bool shift);

// Presses the key named by an X keysym name with Alt held.
[[nodiscard]] bool press_key_alt(const std::string& keysym);

// Clicks `button` (1 left, 2 middle, 3 right) at `at`, `count` times in quick succession (two
// for a double click).
[[nodiscard]] bool click_button_at(ScreenPoint at, int button, int count = 1);

// Moves the pointer to `at` without a click (away from whatever shows a tooltip).
[[nodiscard]] bool move_pointer(ScreenPoint at);

// The screen position of the top-left corner of the shown window whose title is `title`.
[[nodiscard]] std::optional<ScreenPoint> titled_window_origin(const std::string& title);

// The X window of process `pid`'s main window (its client area), as a number for xwd or import.
[[nodiscard]] std::optional<unsigned long> window_id(pid_t pid);

// Asks the window manager to minimise the window of process `pid`, as its title-bar button
// does; the window gives up the keyboard focus.
[[nodiscard]] bool minimize_window(pid_t pid);

// A connection to the display, held until the last copy goes; empty when the display does not
// take one now. The X server resets when its last client leaves, and refuses connections while
// it does: between two cases nothing else may be connected, and a holder keeps it from that.
[[nodiscard]] std::shared_ptr<void> hold_display();

// Whether a window manager holds the display's screen (owns its WM_S0 selection).
[[nodiscard]] bool window_manager_running();

}  // namespace tolvarin::e2e_ui
