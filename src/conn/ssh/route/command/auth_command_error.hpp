// Where a command answers a failed authentication or prompt: the one conversion of an AuthError
// into the CommandError of the same code and text.
#pragma once

#include "command/command_error.hpp"
#include "conn/ssh/auth/auth_error.hpp"

namespace tolvarin::conn::ssh::auth {

[[nodiscard]] command::CommandError to_command_error(const AuthError& error);

}  // namespace tolvarin::conn::ssh::auth
