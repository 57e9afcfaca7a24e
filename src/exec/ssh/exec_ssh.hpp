// exec_ssh: one command on an SSH server outside any terminal, with a time limit. Every data
// message of the channel (standard output and standard error, in the server's order) goes to
// the caller's channel as one raw message; the answer is the exit status, or -1.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::exec::ssh {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::exec::ssh
