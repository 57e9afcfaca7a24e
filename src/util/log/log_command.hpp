// The `log` command, through which the page writes its own records.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util {

void declare_log_command(command::Registry& r);

}  // namespace tolvarin::util
