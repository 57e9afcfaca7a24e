// Where the RDP commands answer a session's failure: the one conversion of an RdpSessionError
// into the CommandError of the same code and text, with message() as the detail.
#pragma once

#include "command/command_error.hpp"
#include "rdp/connection/session_error.hpp"

namespace tolvarin::rdp {

[[nodiscard]] command::CommandError to_command_error(const RdpSessionError& error);

}  // namespace tolvarin::rdp
