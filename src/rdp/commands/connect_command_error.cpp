// The command error of each connection error kind.
#include "rdp/commands/connect_command_error.hpp"

#include "net/command/connect_command_error.hpp"

namespace tolvarin::rdp {

namespace {

using command::CommandError;

// A TCP failure answers with its connect error's code; a local socket step's failure is still
// the connection's, so it answers as connect rather than internal-error.
CommandError::Kind tcp_kind(const RdpConnectError& error) {
    if (!error.source()) return CommandError::Kind::Connect;
    const auto kind = net::to_command_error(*error.source()).kind();
    return kind == CommandError::Kind::InternalError ? CommandError::Kind::Connect : kind;
}

CommandError::Kind kind_of(const RdpConnectError& error) {
    using K = RdpConnectError::Kind;
    switch (error.kind()) {
        case K::Tcp:
            return tcp_kind(error);
        case K::Authentication:
            return CommandError::Kind::Authentication;
        case K::AccessDenied:
            return CommandError::Kind::PermissionDenied;
        case K::SecurityInternal:
        case K::Tls:
        case K::ServerKey:
            return CommandError::Kind::InternalError;
        case K::Protocol:
        case K::Security:
        case K::KeyChanged:
            break;
    }
    return CommandError::Kind::Connect;
}

}  // namespace

CommandError to_command_error(const RdpConnectError& error) {
    return CommandError::with_detail(kind_of(error), error.message());
}

}  // namespace tolvarin::rdp
