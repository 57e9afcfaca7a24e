// Every command body of the program, gathered from the areas that hold them. A new area adds
// its declare function here; the dispatcher then checks each declaration against its table row.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::lib {

[[nodiscard]] command::Registry all_commands();

}  // namespace tolvarin::lib
