// The command error of each connect error kind.
#include "net/command/connect_command_error.hpp"

namespace tolvarin::net {

using command::CommandError;

CommandError to_command_error(const ConnectError& error) {
    std::string detail = error.detail();
    switch (error.kind()) {
        case ConnectError::Kind::Connect:
            return CommandError::connect(std::move(detail));
        case ConnectError::Kind::ConnectTimeout:
            return CommandError::connect_timeout(std::move(detail));
        case ConnectError::Kind::ConnectRefused:
            return CommandError::connect_refused(std::move(detail));
        case ConnectError::Kind::ConnectUnreachable:
            return CommandError::connect_unreachable(std::move(detail));
        case ConnectError::Kind::Proxy:
            return CommandError::proxy_connect(std::move(detail));
        case ConnectError::Kind::Io:
            break;
    }
    return CommandError::internal_error(std::move(detail));
}

}  // namespace tolvarin::net
