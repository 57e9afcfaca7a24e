// The forwarding commands: ssh_forward, ssh_forward_close.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::conn::ssh::forward {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::conn::ssh::forward
