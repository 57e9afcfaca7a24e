// The ping command: one ICMP echo per address, all at once, each given 2 seconds; a result
// message per address on the page's channel in the order they complete.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util::net {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::util::net
