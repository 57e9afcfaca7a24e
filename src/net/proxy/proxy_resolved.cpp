// ResolvedProxy helpers and the explicit-endpoint validation.
#include "net/proxy/proxy_resolved.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "net/proxy/proxy_bypass.hpp"
#include "pure/quoted.hpp"

namespace tolvarin::net::proxy {

ResolvedProxy::~ResolvedProxy() = default;

ResolvedProxy ResolvedProxy::http(bool tls, std::uint16_t port, std::optional<std::string> user,
                                  std::optional<core::SecretString> password, std::string host,
                                  bool fallback_direct) {
    ResolvedProxy p;
    p.kind = Kind::Http;
    p.tls = tls;
    p.port = port;
    p.user = std::move(user);
    p.password = std::move(password);
    p.host = std::move(host);
    p.fallback_direct = fallback_direct;
    return p;
}

ResolvedProxy ResolvedProxy::socks5(bool remote_dns, std::uint16_t port,
                                    std::optional<std::string> user,
                                    std::optional<core::SecretString> password, std::string host,
                                    bool fallback_direct) {
    ResolvedProxy p =
        http(false, port, std::move(user), std::move(password), std::move(host), fallback_direct);
    p.kind = Kind::Socks5;
    p.remote_dns = remote_dns;
    return p;
}

std::string ResolvedProxy::describe() const {
    const std::string user_text =
        user ? fmt::format("Some({})", pure::debug_quoted(*user)) : "None";
    const std::string_view password_text = password ? "<set>" : "None";
    if (kind == Kind::Http)
        return fmt::format(
            "Http {{ tls: {}, host: {}, port: {}, user: {}, password: {}, fallback_direct: {} }}",
            tls, host, port, user_text, password_text, fallback_direct);
    return fmt::format(
        "Socks5 {{ remote_dns: {}, host: {}, port: {}, user: {}, password: {}, fallback_direct: {} "
        "}}",
        remote_dns, host, port, user_text, password_text, fallback_direct);
}

std::expected<void, ProxyAddrError> validate_proxy_addr(std::string_view host, std::uint16_t port,
                                                        const std::optional<std::string>& user) {
    if (trim_unicode(host).empty())
        return std::unexpected(ProxyAddrError{"proxy host must not be empty"});
    if (port == 0) return std::unexpected(ProxyAddrError{"proxy port must not be 0"});
    if (user && trim_unicode(*user).empty())
        return std::unexpected(ProxyAddrError{"proxy user must not be empty"});
    return {};
}

}  // namespace tolvarin::net::proxy
