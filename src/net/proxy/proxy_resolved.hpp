// The route to a proxy that resolutions hand to connections (SSH transports, the WebSocket
// client, RDP sessions), and the checks on an endpoint the page names explicitly, whose error
// the command boundary answers as an invalid parameter (util/proxy/proxy_transport.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret_string.hpp"

namespace tolvarin::net::proxy {

// Owns copies of its strings; the password wipes itself when the value is destroyed. Never log a
// ResolvedProxy field by field: use describe(), which leaves the password out.
struct ResolvedProxy {
    enum class Kind { Http, Socks5 };
    Kind kind = Kind::Http;
    // Http: the connection to the proxy itself runs over TLS ("https" proxies).
    bool tls = false;
    // Socks5: the proxy resolves the target's name; when false the caller resolves it.
    bool remote_dns = false;
    std::uint16_t port = 0;
    std::optional<std::string> user;
    std::optional<core::SecretString> password;
    std::string host;
    // True when chosen from the application's or the system's settings: a proxy that cannot
    // be reached may then be bypassed by a direct connection.
    bool fallback_direct = false;

    ResolvedProxy() = default;
    ResolvedProxy(const ResolvedProxy&) = default;
    ResolvedProxy(ResolvedProxy&&) noexcept = default;
    ResolvedProxy& operator=(const ResolvedProxy&) = default;
    ResolvedProxy& operator=(ResolvedProxy&&) noexcept = default;
    ~ResolvedProxy();

    [[nodiscard]] static ResolvedProxy http(bool tls, std::uint16_t port,
                                            std::optional<std::string> user,
                                            std::optional<core::SecretString> password,
                                            std::string host, bool fallback_direct);
    [[nodiscard]] static ResolvedProxy socks5(bool remote_dns, std::uint16_t port,
                                              std::optional<std::string> user,
                                              std::optional<core::SecretString> password,
                                              std::string host, bool fallback_direct);

    // "Http { tls: false, host: p, port: 3128, user: Some(\"u\"), password: <set>, fallback_direct:
    // true }"
    [[nodiscard]] std::string describe() const;

    friend bool operator==(const ResolvedProxy&, const ResolvedProxy&) = default;
};

// An explicit endpoint that cannot be used; `reason` names the field at fault.
struct ProxyAddrError {
    std::string reason;
    friend bool operator==(const ProxyAddrError&, const ProxyAddrError&) = default;
};

// The explicit endpoint checks, in order; the first failure gives its reason:
// "proxy host must not be empty" (host blank), "proxy port must not be 0",
// "proxy user must not be empty" (a user given, blank). The password is not examined.
[[nodiscard]] std::expected<void, ProxyAddrError> validate_proxy_addr(
    std::string_view host, std::uint16_t port, const std::optional<std::string>& user);

}  // namespace tolvarin::net::proxy
