// The close guard: while the page reports blocking work that the user has not agreed to
// abandon, an exit is cancelled, the main window brought forward and "app-quit-requested"
// emitted so that the page can ask. A dead renderer can never ask, so it lets the exit through.
// Everything here runs on the main thread.
#pragma once

#include <chrono>

#include "command/declaration.hpp"
#include "shell/shell.hpp"

namespace tolvarin::tray {

// How long a renderer gets to answer the probe script before it counts as dead.
inline constexpr std::chrono::milliseconds kRendererProbeBound{500};

// The run-event handler: acts on ExitRequested only.
void on_run_event(shell::App& app, const shell::RunEvent& event);

// True unless the main window's renderer is proven dead (no main window: alive).
[[nodiscard]] bool probe_renderer_alive(shell::App& app);

// The window-event handler of "main".
[[nodiscard]] shell::WindowEventHandler close_requested_handler(shell::App& app);

// app_set_blocking_state and app_confirm_exit, which set the guard's two flags.
void declare_commands(command::Registry& r);

// The two flags, for tests: both false at start.
void reset_close_guard_for_testing();

}  // namespace tolvarin::tray
