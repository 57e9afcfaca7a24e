// How the target of a connection is reached. The page writes it as adjacently tagged JSON,
// read where the commands are read (conn/ssh/route/command/transport_reader.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "conn/ssh/auth/auth_method.hpp"
#include "core/secret_string.hpp"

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

}  // namespace tolvarin::conn::ssh::transport
