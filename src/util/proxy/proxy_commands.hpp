// system_proxy_get: the system proxy settings.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util::proxy {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::proxy
