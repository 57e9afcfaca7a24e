// Authentication errors and the one place that turns them into command errors.
#include "conn/ssh/auth/auth_error.hpp"

namespace tolvarin::conn::ssh::auth {

using command::CommandError;

AuthError AuthError::make(Kind kind, std::string detail) {
    return AuthError(kind, std::move(detail));
}

AuthError AuthError::cancelled() {
    return AuthError(Kind::Cancelled, {});
}

AuthError AuthError::waiters(registry::SoftMapError error) {
    AuthError out(Kind::Waiters, {});
    out.waiters_ = std::move(error);
    return out;
}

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

std::string_view AuthError::code() const {
    return CommandError::code_of(to_command_error(*this).kind());
}

std::string AuthError::to_string() const {
    return to_command_error(*this).to_string();
}

}  // namespace tolvarin::conn::ssh::auth
