// RdpTransport and proxy endpoint decoding and their routes.
#include "util/proxy/proxy_transport.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "net/proxy/proxy_system.hpp"
#include "util/proxy/proxy_config.hpp"

namespace tolvarin::util::proxy {
namespace {

using Json = nlohmann::json;

std::expected<std::optional<std::string>, std::string> optional_string(const Json& obj,
                                                                       const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::expected<ProxyEndpoint, std::string> decode_proxy_endpoint(const Json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("invalid type, expected struct ProxyEndpoint"));
    ProxyEndpoint e;
    auto host = value.find("host");
    if (host == value.end() || host->is_null())
        return std::unexpected(std::string("missing field `host`"));
    if (!host->is_string())
        return std::unexpected(std::string("invalid type for `host`, expected a string"));
    e.host = host->get<std::string>();
    auto port = value.find("port");
    if (port == value.end() || port->is_null())
        return std::unexpected(std::string("missing field `port`"));
    if (port->is_number_unsigned() || port->is_number_integer()) {
        const auto v = port->get<std::int64_t>();
        if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535 : (v < 0 || v > 65535))
            return std::unexpected(
                fmt::format("invalid value for `port`: {}, expected u16", port->dump()));
        e.port = static_cast<std::uint16_t>(v);
    } else {
        return std::unexpected(std::string("invalid type for `port`, expected u16"));
    }
    auto user = optional_string(value, "user");
    if (!user) return std::unexpected(user.error());
    e.user = std::move(*user);
    auto password = optional_string(value, "password");
    if (!password) return std::unexpected(password.error());
    e.password = std::move(*password);
    return e;
}

std::expected<std::optional<RdpTransport>, std::string> decode_rdp_transport(const Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<RdpTransport>{};
    if (!value->is_object())
        return std::unexpected(
            std::string("invalid type, expected adjacently tagged enum RdpTransport"));
    auto type = value->find("type");
    if (type == value->end()) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string())
        return std::unexpected(std::string("invalid type for `type`, expected a variant name"));
    const auto& name = type->get_ref<const std::string&>();
    auto data = value->find("data");
    const bool has_data = data != value->end() && !data->is_null();
    RdpTransport t;
    if (name == "HttpProxy" || name == "Socks5Proxy") {
        t.kind =
            name == "HttpProxy" ? RdpTransport::Kind::HttpProxy : RdpTransport::Kind::Socks5Proxy;
        if (!has_data) return std::unexpected(std::string("missing field `data`"));
        auto endpoint = decode_proxy_endpoint(*data);
        if (!endpoint) return std::unexpected(endpoint.error());
        t.endpoint = std::move(*endpoint);
        return std::optional<RdpTransport>{std::move(t)};
    }
    if (name == "AppProxy" || name == "SystemProxy") {
        t.kind =
            name == "AppProxy" ? RdpTransport::Kind::AppProxy : RdpTransport::Kind::SystemProxy;
        if (has_data)
            return std::unexpected(
                fmt::format("invalid type for `data` of unit variant {}, expected null", name));
        return std::optional<RdpTransport>{std::move(t)};
    }
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `HttpProxy`, `Socks5Proxy`, `AppProxy`, "
                    "`SystemProxy`",
                    name));
}

std::expected<net::proxy::ResolvedProxy, command::CommandError> explicit_proxy_route(
    RdpTransport::Kind kind, const ProxyEndpoint& e) {
    auto valid = net::proxy::validate_proxy_addr(e.host, e.port, e.user);
    if (!valid) return std::unexpected(to_command_error(valid.error()));
    if (kind == RdpTransport::Kind::HttpProxy)
        return net::proxy::ResolvedProxy::http(false, e.port, e.user, e.password, e.host, false);
    return net::proxy::ResolvedProxy::socks5(true, e.port, e.user, e.password, e.host, false);
}

boost::asio::awaitable<
    std::expected<std::optional<net::proxy::ResolvedProxy>, command::CommandError>>
rdp_transport_route(shell::App& app, RdpTransport transport, std::string target_host) {
    using Result = std::expected<std::optional<net::proxy::ResolvedProxy>, command::CommandError>;
    switch (transport.kind) {
        case RdpTransport::Kind::HttpProxy:
        case RdpTransport::Kind::Socks5Proxy: {
            auto route = explicit_proxy_route(transport.kind, *transport.endpoint);
            if (!route) co_return Result(std::unexpect, std::move(route.error()));
            co_return Result(std::optional<net::proxy::ResolvedProxy>(std::move(*route)));
        }
        case RdpTransport::Kind::AppProxy:
            co_return Result(co_await resolve_app_proxy_async(app, std::move(target_host)));
        case RdpTransport::Kind::SystemProxy:
            co_return Result(net::proxy::resolve_system_proxy(target_host));
    }
    co_return Result(std::nullopt);
}

command::CommandError to_command_error(const net::proxy::ProxyAddrError& error) {
    return command::CommandError::invalid_parameter(error.reason);
}

}  // namespace tolvarin::util::proxy
