// ssh_reply: the user's answer to a waiting prompt.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::conn::ssh::auth {

void declare_reply_command(command::Registry& r);

}  // namespace tolvarin::conn::ssh::auth
