// RouteError: why the SSH route gave no connection or channel (conn/ssh/route: acquire, hop,
// connect, connection). Each kind names the command error it answers as; the command side
// converts one once with to_command_error (conn/ssh/route/command/route_command_error.hpp).
// code() and to_string() are the code and display text of that command error, which the log
// lines of the route name too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "conn/ssh/auth/auth_error.hpp"
#include "core/error.hpp"
#include "net/connect_error.hpp"
#include "registry/soft_map_error.hpp"

namespace tolvarin::conn::ssh {

class RouteError;

// A failed jump hop: its number and the error it failed with.
struct HopFailure {
    std::uint64_t index = 0;
    std::shared_ptr<const RouteError> inner;
    friend bool operator==(const HopFailure& a, const HopFailure& b);
};

class RouteError {
  public:
    enum class Kind : std::uint8_t {
        // The transport to a server or its key exchange failed for a reason not listed below,
        // or its host key was not accepted. Answers connect.
        Connect,
        // The server did not answer in time (connect, first byte, key exchange).
        // connect-timeout.
        ConnectTimeout,
        // Nothing listens on the server's port. connect-refused.
        ConnectRefused,
        // No route to the server's network or host. connect-unreachable.
        ConnectUnreachable,
        // The proxy command could not be checked or started. proxy-command.
        ProxyCommand,
        // The proxy tunnel to the first hop failed; the source is the connect error. Answers
        // with the connect error's own code.
        ProxyRoute,
        // The server refused a direct login's credentials. authentication.
        Rejected,
        // A direct login got no answer in time. auth-timeout.
        AuthTimeout,
        // A hop's authentication failed; the source is the authentication error. Answers with
        // its own code.
        HopAuth,
        // A direct login's key file could not be read or its key not loaded. key-load.
        KeyLoad,
        // A direct login's key text could not be decoded. key-decode.
        KeyDecode,
        // A direct login names neither a key nor a password. missing-password.
        MissingPassword,
        // A direct login lacks its address or user (the context names which).
        // missing-parameter.
        MissingLogin,
        // A connect request fails a check before anything is sent. invalid-parameter.
        InvalidRequest,
        // The user cancelled a question on the way. cancelled.
        Cancelled,
        // A channel could not be opened on the connection. open-failed.
        ChannelOpen,
        // A registry of the SSH manager refused the id; the source is the soft map's error.
        // Answers with its own code.
        Registry,
        // A jump hop (not the target) failed; carries the hop's error.
        // proxy-jump-hop-failed.
        Hop,
        // Our own state was broken (the connection had let go of its session), or libssh
        // failed a login request. internal-error.
        Internal,
    };

    // For the kinds without a typed source (the factories below make those).
    [[nodiscard]] static RouteError make(Kind kind, std::string context);
    // `context` names the outer step; `source` is what failed inside it.
    [[nodiscard]] static RouteError caused(Kind kind, std::string context,
                                           core::ErrorSource source);
    [[nodiscard]] static RouteError cancelled() { return make(Kind::Cancelled, {}); }
    [[nodiscard]] static RouteError missing_password() { return make(Kind::MissingPassword, {}); }
    [[nodiscard]] static RouteError proxy_route(net::ConnectError error);
    [[nodiscard]] static RouteError hop_auth(auth::AuthError error);
    [[nodiscard]] static RouteError registry(registry::SoftMapError error);
    // `address` is the hop's "{user}@{host}:{port}", `index` its place in the route.
    [[nodiscard]] static RouteError hop(std::uint64_t index, std::string address, RouteError inner);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& context() const { return context_; }
    [[nodiscard]] const std::optional<core::ErrorSource>& source() const { return source_; }
    // The typed source of ProxyRoute, HopAuth, Registry and Hop (null for the other kinds).
    [[nodiscard]] const net::ConnectError* connect_error() const {
        return std::get_if<net::ConnectError>(&cause_);
    }
    [[nodiscard]] const auth::AuthError* auth_error() const {
        return std::get_if<auth::AuthError>(&cause_);
    }
    [[nodiscard]] const registry::SoftMapError* registry_error() const {
        return std::get_if<registry::SoftMapError>(&cause_);
    }
    [[nodiscard]] const HopFailure* hop_failure() const { return std::get_if<HopFailure>(&cause_); }

    // Whether this answers as cancelled (a hop's cancelled question included).
    [[nodiscard]] bool is_cancelled() const { return code() == "cancelled"; }

    // The code and display text of the command error this becomes.
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string to_string() const;
    // "<context>[: <source>]", the command error's detail for the kinds without a typed source.
    [[nodiscard]] std::string detail() const;

    friend bool operator==(const RouteError&, const RouteError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const RouteError& error) {
        return out << error.to_string();
    }

  private:
    RouteError(Kind kind, std::string context) : kind_(kind), context_(std::move(context)) {}

    Kind kind_;
    std::string context_;
    std::optional<core::ErrorSource> source_;
    std::variant<std::monostate, net::ConnectError, auth::AuthError, registry::SoftMapError,
                 HopFailure>
        cause_;
};

inline bool operator==(const HopFailure& a, const HopFailure& b) {
    if (a.index != b.index) return false;
    if (!a.inner || !b.inner) return a.inner == b.inner;
    return *a.inner == *b.inner;
}

}  // namespace tolvarin::conn::ssh

template <>
struct fmt::formatter<tolvarin::conn::ssh::RouteError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvarin::conn::ssh::RouteError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
