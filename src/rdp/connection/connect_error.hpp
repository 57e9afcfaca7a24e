// RdpConnectError: why rdp_connect did not give a connected session. The RDP start command
// answers it once (rdp/commands/connect_command_error.hpp); each kind names the command error
// it answers as, with message() as that error's detail.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "net/connect_error.hpp"
#include "tessel/connector/error.hpp"

namespace tolvarin::rdp {

class RdpConnectError {
  public:
    enum class Kind : std::uint8_t {
        // The TCP connection, direct or through the proxy route, failed; the source is the
        // connect error. Answers with the source's code (an Io failure as connect).
        Tcp,
        // The connection sequence failed on the wire: an encode or decode error, the server's
        // refusal of the requested security, a reason it gave. connect.
        Protocol,
        // The credentials were refused during network-level authentication. authentication.
        Authentication,
        // Network-level authentication failed for a reason the user can act on (clock skew, no
        // authority reachable, a revoked certificate). connect.
        Security,
        // Network-level authentication failed in our own security code. internal-error.
        SecurityInternal,
        // The server accepted the credentials but denies this user access. permission-denied.
        AccessDenied,
        // The server's TLS key differs from the one pinned in rdp_known_hosts. connect.
        KeyChanged,
        // The TLS upgrade failed for another reason. internal-error.
        Tls,
        // The server's certificate holds no public key to bind authentication to.
        // internal-error.
        ServerKey,
    };

    // `target` is "<host>:<port>".
    [[nodiscard]] static RdpConnectError tcp(std::string target, net::ConnectError source);
    // The connector's error, sorted into its kind; the text is its chain or the security
    // provider's status.
    [[nodiscard]] static RdpConnectError connector(const tessel::connector::ConnectionError& error);
    // `text` is the changed key's notice.
    [[nodiscard]] static RdpConnectError key_changed(std::string text) {
        return RdpConnectError(Kind::KeyChanged, std::move(text));
    }
    // `text` is the TLS layer's error.
    [[nodiscard]] static RdpConnectError tls(std::string text) {
        return RdpConnectError(Kind::Tls, std::move(text));
    }
    [[nodiscard]] static RdpConnectError server_key() {
        return RdpConnectError(Kind::ServerKey, {});
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The connect error of a Tcp kind.
    [[nodiscard]] const std::optional<net::ConnectError>& source() const { return source_; }

    // "TCP connect to <target>: <source's display text>", the connector's text, "AccessDenied",
    // the changed key's notice, "upgrade tls: <text>", "extract server pubkey: the value is
    // None".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const RdpConnectError&, const RdpConnectError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const RdpConnectError& error) {
        return out << error.message();
    }

  private:
    RdpConnectError(Kind kind, std::string context, std::optional<net::ConnectError> source = {})
        : kind_(kind), context_(std::move(context)), source_(std::move(source)) {}

    Kind kind_;
    std::string context_;
    std::optional<net::ConnectError> source_;
};

// "[context] kind, caused by: ..." for each cause in order.
[[nodiscard]] std::string write_error_chain(const tessel::connector::ConnectionError& error);

}  // namespace tolvarin::rdp
