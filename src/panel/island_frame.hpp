// The dynamic island's native frame: a frameless 480 x 400 window placed near the top of the
// main window's monitor (or where the user left it) and clipped to a rounded shape that
// follows the page's last request. All of it runs on the main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "panel/island_state.hpp"
#include "shell/shell.hpp"

namespace tolvarin::panel {

inline constexpr std::string_view kIslandLabel = "dynamic-island";
inline constexpr std::string_view kMainLabel = "main";
// The log target of every island record.
inline constexpr std::string_view kIslandTarget = "tolvarin_desktop_lib::panel::windows";

// The two texts that mean "the window is not ready yet" (a preparation retries on them).
inline constexpr std::string_view kIslandUnavailable = "dynamic island window unavailable";
inline constexpr std::string_view kHandleUnavailablePrefix = "dynamic island HWND unavailable:";
[[nodiscard]] bool is_not_ready(std::string_view error);

// Applies the whole frame to the island window from the current state: frame guard, styles,
// size and position, shape. Native calls are made only where they change something. Errors
// are texts (see the frame's table of failures); nothing is logged except the one record of
// a handle recovered through the web view.
[[nodiscard]] std::expected<void, std::string> island_frame_guard(shell::App& app,
                                                                  SharedIslandFrame& frame);

// The island's native handle, from the window or else from its web view; the error begins
// with "dynamic island HWND unavailable: ".
[[nodiscard]] std::expected<shell::NativeHandle, std::string> find_island_hwnd(
    shell::App& app, const shell::Window& island);

// Moves the island without resizing it, unless it is already at (x, y).
[[nodiscard]] std::expected<void, std::string> relocate_island(shell::Window& island,
                                                               shell::PhysicalPosition position);

// The monitor of the window "main"; none when there is no such window or the query fails.
[[nodiscard]] std::optional<shell::Monitor> main_window_monitor(shell::App& app);

// Forgets the applied region, so that the next frame applies it again; with `reset` the shape
// also returns to the collapsed pill. The anchor and the last position stay.
void invalidate_island_frame(SharedIslandFrame& frame, bool reset);

}  // namespace tolvarin::panel
