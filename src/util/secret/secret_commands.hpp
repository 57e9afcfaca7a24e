// The secret commands: secret_get, secret_set and secret_delete.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util::secret {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::secret
