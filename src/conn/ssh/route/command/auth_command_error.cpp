// The command error of each authentication error kind.
#include "conn/ssh/route/command/auth_command_error.hpp"

#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::conn::ssh::auth {

using command::CommandError;

CommandError to_command_error(const AuthError& error) {
    switch (error.kind()) {
        case AuthError::Kind::Rejected:
            return CommandError::authentication(error.detail());
        case AuthError::Kind::Timeout:
            return CommandError::auth_timeout(error.detail());
        case AuthError::Kind::Cancelled:
            return CommandError::cancelled();
        case AuthError::Kind::KeyDecode:
            return CommandError::key_decode(error.detail());
        case AuthError::Kind::KeyLoad:
            return CommandError::key_load(error.detail());
        case AuthError::Kind::Waiters:
            if (error.waiters_error()) return registry::to_command_error(*error.waiters_error());
            break;
        case AuthError::Kind::Internal:
            break;
    }
    return CommandError::internal_error(error.detail());
}

}  // namespace tolvarin::conn::ssh::auth
