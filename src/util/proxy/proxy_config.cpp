// Application proxy settings: decoding, the password, and the manual/system/direct resolution.
#include "util/proxy/proxy_config.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/proxy/proxy_system.hpp"
#include "pure/url.hpp"
#include "shell/shell.hpp"
#include "util/secret/secret_store.hpp"

namespace tolvarin::util::proxy {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::proxy";
constexpr std::string_view kNoProxyConfigured =
    "app-proxy: manual mode but no proxy configured, fallback direct";

std::string_view type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "map";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number";
        default:
            return "value";
    }
}

// An optional string member: absent or null is nothing.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& obj,
                                                                       const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `{}`", type_name(*it), key));
    return std::optional<std::string>{it->get<std::string>()};
}

struct Scheme {
    std::string_view name;
    net::proxy::ResolvedProxy::Kind kind;
    bool flag;  // tls or remote_dns
    std::uint16_t default_port;
};
constexpr Scheme kSchemes[] = {
    {"http", net::proxy::ResolvedProxy::Kind::Http, false, 80},
    {"https", net::proxy::ResolvedProxy::Kind::Http, true, 443},
    {"socks5", net::proxy::ResolvedProxy::Kind::Socks5, false, 1080},
    {"socks5h", net::proxy::ResolvedProxy::Kind::Socks5, true, 1080},
};

}  // namespace

std::expected<AppProxyConfig, std::string> decode_app_proxy_config(const Json& value) {
    if (!value.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct AppProxyConfig", type_name(value)));
    AppProxyConfig config;
    auto mode = value.find("mode");
    if (mode == value.end() || mode->is_null())
        return std::unexpected(std::string("missing field `mode`"));
    if (!mode->is_string())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a string for `mode`", type_name(*mode)));
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "system")
        config.mode = AppProxyMode::System;
    else if (m == "manual")
        config.mode = AppProxyMode::Manual;
    else if (m == "direct")
        config.mode = AppProxyMode::Direct;
    else
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of `system`, `manual`, `direct`", m));

    if (auto proxy = value.find("proxy"); proxy != value.end() && !proxy->is_null()) {
        if (!proxy->is_object())
            return std::unexpected(fmt::format(
                "invalid type: {}, expected struct ProxyAddr for `proxy`", type_name(*proxy)));
        auto url = proxy->find("url");
        if (url == proxy->end() || url->is_null())
            return std::unexpected(std::string("missing field `url` in `proxy`"));
        if (!url->is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string for `url`", type_name(*url)));
        auto username = optional_string(*proxy, "username");
        if (!username) return std::unexpected(username.error());
        config.proxy = ProxyAddr{url->get<std::string>(), std::move(*username)};
    }
    auto no_proxy = optional_string(value, "noProxy");
    if (!no_proxy) return std::unexpected(no_proxy.error());
    config.no_proxy = std::move(*no_proxy);
    return config;
}

AppProxyConfig load_app_proxy_config(store::Store& store) {
    auto value = store.get(kProxyConfigKey);
    if (!value) return {};
    auto config = decode_app_proxy_config(*value);
    if (!config) {
        TLOG_ERROR(kTarget, "proxy config parse failed: {}", config.error());
        return {};
    }
    return std::move(*config);
}

std::optional<core::SecretString> load_proxy_password(store::Store& store) {
    auto password = secret::read_secret(store, kProxyPasswordKey);
    if (!password) {
        TLOG_WARN(kTarget, "proxy password decrypt failed, treating as no password: {}",
                  password.error().to_string());
        return std::nullopt;
    }
    return std::move(*password);
}

std::optional<net::proxy::ResolvedProxy> resolve_app_proxy(store::Store& store,
                                                           std::string_view target_host) {
    const AppProxyConfig config = load_app_proxy_config(store);
    switch (config.mode) {
        case AppProxyMode::Direct:
            return std::nullopt;
        case AppProxyMode::System:
            return net::proxy::resolve_system_proxy(target_host);
        case AppProxyMode::Manual:
            break;
    }
    if (net::proxy::no_proxy_matches(target_host, config.no_proxy)) return std::nullopt;
    if (!config.proxy) {
        TLOG_WARN(kTarget, "{}", kNoProxyConfigured);
        return std::nullopt;
    }
    auto password = load_proxy_password(store);
    auto url = Url::parse(config.proxy->url);
    if (!url || !url->host() || url->host()->empty()) {
        TLOG_WARN(kTarget, "{}", kNoProxyConfigured);
        return std::nullopt;
    }
    const Scheme* scheme = nullptr;
    for (const auto& s : kSchemes)
        if (s.name == url->scheme()) scheme = &s;
    if (scheme == nullptr) {
        TLOG_WARN(kTarget, "unsupported proxy scheme `{}`, ignoring proxy configuration",
                  url->scheme());
        TLOG_WARN(kTarget, "{}", kNoProxyConfigured);
        return std::nullopt;
    }
    const std::uint16_t port = url->port().value_or(scheme->default_port);
    std::optional<std::string> user = config.proxy->username;
    if (!user && !url->username().empty()) user = url->username();
    if (!password && !url->password().empty()) password = url->password();
    if (scheme->kind == net::proxy::ResolvedProxy::Kind::Http)
        return net::proxy::ResolvedProxy::http(scheme->flag, port, std::move(user), password,
                                               *url->host(), true);
    return net::proxy::ResolvedProxy::socks5(scheme->flag, port, std::move(user), password,
                                             *url->host(), true);
}

boost::asio::awaitable<std::optional<net::proxy::ResolvedProxy>> resolve_app_proxy_async(
    shell::App& app, std::string target_host) {
    auto store = app.try_state<store::Store>();
    if (!store) co_return std::nullopt;
    auto work = [store, host = std::move(target_host)] { return resolve_app_proxy(*store, host); };
    co_return co_await runtime::run_blocking(std::move(work));
}

}  // namespace tolvarin::util::proxy
