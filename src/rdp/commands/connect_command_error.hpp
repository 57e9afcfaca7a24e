// Where the RDP start command answers a failed connection: the one conversion of an
// RdpConnectError into the CommandError of its kind, with message() as the detail.
#pragma once

#include "command/command_error.hpp"
#include "rdp/connection/connect_error.hpp"

namespace tolvarin::rdp {

[[nodiscard]] command::CommandError to_command_error(const RdpConnectError& error);

}  // namespace tolvarin::rdp
