// Connect errors, with the codes and fixed texts of the command errors they answer as.
#include "net/connect_error.hpp"

#include <array>

#include <boost/asio/error.hpp>

namespace tolvarin::net {
namespace {

struct Answer {
    std::string_view code;
    std::string_view fixed_text;
};

// In Kind order; net/command/connect_command_error.cpp picks the same command error kinds, and
// its tests hold the two to the same texts.
constexpr std::array<Answer, 6> kAnswers = {{
    {"connect", "Failed to connect: "},
    {"connect-timeout", "Connection timed out: "},
    {"connect-refused", "Connection refused: "},
    {"connect-unreachable", "Network or host unreachable: "},
    {"proxy-connect", "Proxy connect failed: "},
    {"internal-error", core::kInternalErrorPrefix},
}};

const Answer& answer_of(ConnectError::Kind kind) {
    return kAnswers.at(static_cast<std::size_t>(kind));
}

}  // namespace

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

std::string ConnectError::detail() const {
    return source_ ? fmt::format("{}: {}", context_, source_->to_string()) : context_;
}

std::string_view ConnectError::code() const {
    return answer_of(kind_).code;
}

std::string ConnectError::to_string() const {
    return fmt::format("{}{}", answer_of(kind_).fixed_text, detail());
}

}  // namespace tolvarin::net
