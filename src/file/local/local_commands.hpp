// The local twins of the file commands: listing, information, existence and rename on this
// machine's file system (drive letters through the platform's drive table).
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::file::local {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::file::local
