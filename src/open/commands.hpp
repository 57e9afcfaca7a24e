// open_path_pending: the directory a launch asked to open.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::open {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::open
