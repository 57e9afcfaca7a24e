// How the target of a connection is reached, as the user interface writes it: adjacently
// tagged JSON. Content checks (empty host, port 0, too many hops) belong to the connect
// command, not to the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command/request_reader.hpp"
#include "conn/ssh/auth/auth_method.hpp"

namespace tolvarin::conn::ssh::transport {

// The explicit endpoint of an HTTP or SOCKS5 proxy.
struct ProxyEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> user;
    std::optional<core::SecretString> password;
};

// One jump hop of a ProxyJump route.
struct JumpTarget {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::optional<auth::AuthMethod> auth;  // none: asked for while authenticating
    std::optional<std::string> label;
};

namespace config {
struct HttpProxy {
    ProxyEndpoint endpoint;
};
struct Socks5Proxy {
    ProxyEndpoint endpoint;
};
struct ProxyCommand {
    std::string command;
};
struct ProxyJump {
    std::vector<JumpTarget> jumps;
};
struct AppProxy {};
struct SystemProxy {};
}  // namespace config

using TransportConfig = std::variant<config::HttpProxy, config::Socks5Proxy, config::ProxyCommand,
                                     config::ProxyJump, config::AppProxy, config::SystemProxy>;

[[nodiscard]] command::reader::Read<TransportConfig> read_transport_config(
    const core::StrictJson& value);
[[nodiscard]] command::reader::Read<JumpTarget> read_jump_target(const core::StrictJson& value);

}  // namespace tolvarin::conn::ssh::transport
