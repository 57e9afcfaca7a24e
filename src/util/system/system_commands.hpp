// machine_id, port_available and first_version.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util::system {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::system
