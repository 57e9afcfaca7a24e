// Where a command answers a failed route: the one conversion of a RouteError into the
// CommandError of the same code and text.
#pragma once

#include "command/command_error.hpp"
#include "conn/ssh/route/route_error.hpp"

namespace tolvarin::conn::ssh {

[[nodiscard]] command::CommandError to_command_error(const RouteError& error);

}  // namespace tolvarin::conn::ssh
