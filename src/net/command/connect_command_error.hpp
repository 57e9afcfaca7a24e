// Where a command answers a failed connection: the one conversion of a ConnectError into the
// CommandError of the same code and text.
#pragma once

#include "command/command_error.hpp"
#include "net/connect_error.hpp"

namespace tolvarin::net {

[[nodiscard]] command::CommandError to_command_error(const ConnectError& error);

}  // namespace tolvarin::net
