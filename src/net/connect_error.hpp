// The errors of opening a network connection (net/connect.hpp): the failed step as context text
// and, where a lower layer failed, its error as the source. The command boundary turns one into
// a CommandError with to_command_error (net/command/connect_command_error.hpp); code() and
// to_string() are the code and display text of that command error.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"

namespace tolvarin::net {

class ConnectError {
  public:
    enum class Kind : std::uint8_t {
        // A direct connection failed for a reason not listed below (a name that does not
        // resolve, a reset); the user checks the address. Answers connect.
        Connect,
        // The peer did not answer in time; it may be down or filtered. connect-timeout.
        ConnectTimeout,
        // The peer's host answered but nothing listens on the port. connect-refused.
        ConnectRefused,
        // No route to the network or host. connect-unreachable.
        ConnectUnreachable,
        // The proxy could not be reached, its TLS failed, or it refused the tunnel; there is no
        // direct fallback. proxy-connect.
        Proxy,
        // A local socket step failed (reading our own address); not the peer's fault.
        // internal-error.
        Io,
    };

    [[nodiscard]] static ConnectError make(Kind kind, std::string context);
    // `context` names the outer step; `source` is what failed inside it.
    [[nodiscard]] static ConnectError caused(Kind kind, std::string context,
                                             core::ErrorSource source);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& context() const { return context_; }
    [[nodiscard]] const std::optional<core::ErrorSource>& source() const { return source_; }

    // The code and display text of the command error this becomes: "<fixed
    // text><context>[: <source>]".
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;
    // "<context>[: <source>]", the command error's detail.
    [[nodiscard]] std::string detail() const;

    friend bool operator==(const ConnectError&, const ConnectError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ConnectError& error) {
        return out << error.to_string();
    }

  private:
    ConnectError(Kind kind, std::string context) : kind_(kind), context_(std::move(context)) {}

    Kind kind_;
    std::string context_;
    std::optional<core::ErrorSource> source_;
};

// A failed direct connect, its kind chosen by the error code; the code's text is the source.
[[nodiscard]] ConnectError connect_error(const boost::system::error_code& ec,
                                         std::string_view context);
// A failed local socket step: Io with the code's text as the source.
[[nodiscard]] ConnectError io_context(std::string_view context,
                                      const boost::system::error_code& ec);

}  // namespace tolvarin::net

template <>
struct fmt::formatter<tolvarin::net::ConnectError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::net::ConnectError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
