// The four commands through which the main window answers agent-host action requests: claim,
// resolve, cancel, and the capture switch. Failures answer as plain JSON strings.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::agent_host {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::agent_host
