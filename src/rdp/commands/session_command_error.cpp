// The command error of each session error kind.
#include "rdp/commands/session_command_error.hpp"

namespace tolvarin::rdp {

namespace {

using command::CommandError;

CommandError::Kind kind_of(const RdpSessionError& error) {
    using K = RdpSessionError::Kind;
    switch (error.kind()) {
        case K::ConnectionLost:
            return CommandError::Kind::Connect;
        case K::UnknownDrive:
            return CommandError::Kind::NotFound;
        case K::Closed:
        case K::Read:
        case K::Protocol:
        case K::Graphics:
        case K::Aborted:
        case K::Reactivation:
        case K::DesktopSize:
        case K::Resize:
        case K::Drive:
        case K::Clipboard:
        case K::Invariant:
            break;
    }
    return CommandError::Kind::InternalError;
}

}  // namespace

CommandError to_command_error(const RdpSessionError& error) {
    return CommandError::with_detail(kind_of(error), error.message());
}

}  // namespace tolvarin::rdp
