// monitor_start and monitor_stop: a monitor started under an identifier of the page's choice,
// either a command on the host of an open SSH terminal (mode "ssh") or local sampling (mode
// "pty"), and its stop, which waits until the run has announced its end and cleaned up.
#pragma once

#include <string_view>

#include "command/declaration.hpp"

namespace tolvarin::exec::monitor {

// Whether `command` holds a character outside Unicode's White_Space property and no NUL.
// Text that is not UTF-8 is judged byte by byte (any byte above 127 is not white space).
[[nodiscard]] bool is_runnable_command(std::string_view command);

void declare_commands(command::Registry& r);

}  // namespace tolvarin::exec::monitor
