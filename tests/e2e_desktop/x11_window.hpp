// What the window manager and the X server say about the application's window, and the two
// requests a user makes through the window manager: close it, minimise it. Kept apart from the
// tests: Xlib's macros clash with GoogleTest's. Each call opens its own connection to the
// display named by DISPLAY and answers "nothing"/false when it cannot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvarin::e2e_desktop {

using XWindowId = unsigned long;

// A connection to the display held open for as long as the handle lives, or null when none
// could be opened within `limit`. The X server resets itself when its last client leaves and
// refuses connections meanwhile; a held connection keeps it up between the test's programs.
[[nodiscard]] std::shared_ptr<void> hold_display(std::chrono::milliseconds limit);

// A window manager that follows the desktop conventions runs on the display (its check window
// is present and names itself).
[[nodiscard]] bool window_manager_running();

// The top-level window managed for process `pid` (the window manager's client list matched
// against _NET_WM_PID).
[[nodiscard]] std::optional<XWindowId> managed_window_of(pid_t pid);

// Asks the window manager to close `window`, as its close button does.
[[nodiscard]] bool ask_window_manager_to_close(XWindowId window);

// Asks the window manager to minimise `window`.
[[nodiscard]] bool minimise(XWindowId window);

// Every top-level window managed for process `pid`, in the window manager's order.
[[nodiscard]] std::vector<XWindowId> managed_windows_of(pid_t pid);

struct XRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const XRect&, const XRect&) = default;
};
// The window's position on the root window and its size.
[[nodiscard]] std::optional<XRect> root_geometry(XWindowId window);
// The rectangles of the window's bounding shape (window coordinates), as the X server keeps
// them; nothing when the display or the SHAPE extension is missing.
[[nodiscard]] std::optional<std::vector<XRect>> bounding_shape(XWindowId window);
// The frame the window manager draws around `window` (_NET_FRAME_EXTENTS: left, right, top,
// bottom); nothing when it has not said.
[[nodiscard]] std::optional<std::vector<unsigned long>> frame_extents(XWindowId window);
// The window's title (_NET_WM_NAME), empty when it has none.
[[nodiscard]] std::string window_title(XWindowId window);

enum class WmState { Withdrawn, Normal, Iconic, Unknown };
// The ICCCM state that the window manager gave `window`.
[[nodiscard]] WmState wm_state(XWindowId window);

}  // namespace tolvarin::e2e_desktop
