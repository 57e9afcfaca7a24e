// The store's commands: store_get and store_set.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util::store {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::store
