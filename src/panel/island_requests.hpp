// When the island's frame is applied outside the page's own events, and how results go back:
// the preparation that waits for a new island window, the window-event handlers of the island
// and of the main window, and the frame-ready event.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/declaration.hpp"
#include "panel/island_state.hpp"
#include "shell/shell.hpp"

namespace tolvarin::panel {

inline constexpr std::string_view kFrameReadyEvent = "tolvarin-dynamic-island-windows-frame-ready";
// A preparation tries this often, this far apart, while the window is not ready: about 5 s.
inline constexpr int kPrepareAttempts = 100;
inline constexpr auto kPrepareRetryPause = std::chrono::milliseconds(50);

// Registers the island's window-event handler on the island window, once per window. Does
// nothing while there is no island window or it has no native handle yet. Main thread.
void ensure_island_window_listener(shell::App& app, const DynamicIslandState& state);

// The main window's handler: moves, resizes, scale changes and focus gains re-apply the frame
// while the user has not placed the island; errors are dropped.
[[nodiscard]] shell::WindowEventHandler main_window_handler(
    shell::App& app, std::shared_ptr<SharedIslandFrame> frame);

// Applies the frame on the main thread, retrying while the island window is not ready (at
// most kPrepareAttempts, kPrepareRetryPause apart, on timers: no thread waits). Completes
// with nothing or the final error text; logs the first not-ready attempt and a final failure.
// Runs on the runtime's executor.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> prepare_island_frame(
    shell::App& app, bool reset);

// Logs a failed frame (warn) and, with a request id, tells every page the outcome.
void emit_island_frame_ready(shell::App& app, const std::optional<std::string>& request_id,
                             const std::expected<void, std::string>& result);

// prepare_windows_dynamic_island_frame.
void declare_frame_request_command(command::Registry& r);

}  // namespace tolvarin::panel
