// The run events of the application's own: the close guard's decision on an exit request,
// and the work that every exit passes on its way out. The process then ends without unwinding
// its tasks, so whatever must not outlive it, or be left half done, is ended here.
#pragma once

#include <chrono>

#include "shell/shell.hpp"

namespace tolvarin::lib {

// How long the exit waits for running transfers to remove their temporary files.
inline constexpr std::chrono::milliseconds kExitTransferLimit{5000};

// What run_app installs as the shell's run-event handler. On the exit itself, in order: every
// running transfer is stopped as a cancel stops it (its temporary file removed), every local
// terminal's console is closed (its terminal hung up, what is left of its session ended after
// a short grace), the store's last save, then the log's drain. Runs on the main thread, which
// it blocks for at most kExitTransferLimit and the grace.
void on_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace tolvarin::lib
