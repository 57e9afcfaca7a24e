// The command error of each route error kind.
#include "conn/ssh/route/command/route_command_error.hpp"

#include "conn/ssh/route/command/auth_command_error.hpp"
#include "net/command/connect_command_error.hpp"
#include "registry/command/soft_map_command_error.hpp"

namespace tolvarin::conn::ssh {

using command::CommandError;

CommandError to_command_error(const RouteError& error) {
    using Kind = RouteError::Kind;
    if (const auto* e = error.connect_error()) return net::to_command_error(*e);
    if (const auto* e = error.auth_error()) return auth::to_command_error(*e);
    if (const auto* e = error.registry_error()) return registry::to_command_error(*e);
    if (const auto* h = error.hop_failure()) {
        return CommandError::proxy_jump_hop_failed(h->index, error.context(),
                                                   to_command_error(*h->inner));
    }
    std::string detail = error.detail();
    switch (error.kind()) {
        case Kind::Connect:
            return CommandError::connect(std::move(detail));
        case Kind::ConnectTimeout:
            return CommandError::connect_timeout(std::move(detail));
        case Kind::ConnectRefused:
            return CommandError::connect_refused(std::move(detail));
        case Kind::ConnectUnreachable:
            return CommandError::connect_unreachable(std::move(detail));
        case Kind::ProxyCommand:
            return CommandError::proxy_command(std::move(detail));
        case Kind::Rejected:
            return CommandError::authentication(std::move(detail));
        case Kind::AuthTimeout:
            return CommandError::auth_timeout(std::move(detail));
        case Kind::KeyLoad:
            return CommandError::key_load(std::move(detail));
        case Kind::KeyDecode:
            return CommandError::key_decode(std::move(detail));
        case Kind::MissingPassword:
            return CommandError::missing_password();
        case Kind::MissingLogin:
            return CommandError::missing_parameter(std::move(detail));
        case Kind::InvalidRequest:
            return CommandError::invalid_parameter(std::move(detail));
        case Kind::Cancelled:
            return CommandError::cancelled();
        case Kind::ChannelOpen:
            return CommandError::open_failed(std::move(detail));
        case Kind::ProxyRoute:
        case Kind::HopAuth:
        case Kind::Registry:
        case Kind::Hop:
        case Kind::Internal:
            break;
    }
    return CommandError::internal_error(std::move(detail));
}

}  // namespace tolvarin::conn::ssh
