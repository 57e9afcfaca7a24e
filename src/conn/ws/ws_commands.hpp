// The WebSocket commands: ws_start, ws_send, ws_stop.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::conn::ws {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::conn::ws
