// Forwarding errors and the one place that turns them into command errors.
#include "conn/ssh/forward/forward_error.hpp"

namespace tolvarin::conn::ssh::forward {

using command::CommandError;

CommandError to_command_error(const ForwardError& error) {
    switch (error.kind()) {
        case ForwardError::Kind::OpenFailed:
            return CommandError::open_failed(error.detail());
        case ForwardError::Kind::SessionMissing:
            break;
    }
    return CommandError::internal_error("ssh handle missing: the value is None");
}

std::string_view ForwardError::code() const {
    return CommandError::code_of(to_command_error(*this).kind());
}

std::string ForwardError::to_string() const {
    return to_command_error(*this).to_string();
}

}  // namespace tolvarin::conn::ssh::forward
