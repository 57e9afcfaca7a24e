// ssh_connect and ssh_disconnect.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::conn::ssh {

void declare_connect_commands(command::Registry& r);

}  // namespace tolvarin::conn::ssh
