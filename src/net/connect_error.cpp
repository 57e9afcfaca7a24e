// Connect errors and the one place that turns them into command errors.
#include "net/connect_error.hpp"

#include <boost/asio/error.hpp>

namespace tolvarin::net {

using command::CommandError;

ConnectError ConnectError::make(Kind kind, std::string context) {
    return ConnectError(kind, std::move(context));
}

ConnectError ConnectError::caused(Kind kind, std::string context, core::ErrorSource source) {
    ConnectError error(kind, std::move(context));
    error.source_ = std::move(source);
    return error;
}

ConnectError connect_error(const boost::system::error_code& ec, std::string_view context) {
    namespace error = boost::asio::error;
    using Kind = ConnectError::Kind;
    Kind kind = Kind::Connect;
    if (ec == error::network_unreachable || ec == error::host_unreachable) {
        kind = Kind::ConnectUnreachable;
    } else if (ec == error::timed_out) {
        kind = Kind::ConnectTimeout;
    } else if (ec == error::connection_refused) {
        kind = Kind::ConnectRefused;
    }
    return ConnectError::caused(kind, std::string(context), core::ErrorSource(ec.message()));
}

ConnectError io_context(std::string_view context, const boost::system::error_code& ec) {
    return ConnectError::caused(ConnectError::Kind::Io, std::string(context),
                                core::ErrorSource(ec.message()));
}

CommandError to_command_error(const ConnectError& error) {
    std::string detail = error.source()
                             ? fmt::format("{}: {}", error.context(), error.source()->to_string())
                             : error.context();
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

std::string_view ConnectError::code() const {
    return CommandError::code_of(to_command_error(*this).kind());
}

std::string ConnectError::to_string() const {
    return to_command_error(*this).to_string();
}

}  // namespace tolvarin::net
