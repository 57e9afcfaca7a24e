// The application's own proxy settings, kept in the store under "store:proxy_config" (the
// password apart, sealed, under "secret:proxy_password"), and the resolution that turns them
// and one target host into a direct connection or a ResolvedProxy. Nothing here fails: bad
// or missing settings mean a direct connection, or a proxy without password, and a record.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/proxy/proxy_bypass.hpp"
#include "net/proxy/proxy_resolved.hpp"
#include "util/store/store.hpp"

namespace tolvarin::shell {
class App;
}

namespace tolvarin::util::proxy {

inline constexpr std::string_view kProxyConfigKey = "store:proxy_config";
inline constexpr std::string_view kProxyPasswordKey = "secret:proxy_password";

enum class AppProxyMode { System, Manual, Direct };

struct ProxyAddr {
    std::string url;
    std::optional<std::string> username;
    friend bool operator==(const ProxyAddr&, const ProxyAddr&) = default;
};

// Defaults (no entry, or an invalid one): Direct, no proxy, no user bypass list.
struct AppProxyConfig {
    AppProxyMode mode = AppProxyMode::Direct;
    std::optional<ProxyAddr> proxy;
    std::optional<std::string> no_proxy;
    friend bool operator==(const AppProxyConfig&, const AppProxyConfig&) = default;
};

// Decodes the stored JSON: `mode` required ("system", "manual", "direct", exactly), `proxy`
// an object with a string `url` and an optional string `username`, `noProxy` a string;
// absent or null optional members are absent, other members ignored, any other type an error
// whose text names the member.
[[nodiscard]] std::expected<AppProxyConfig, std::string> decode_app_proxy_config(
    const nlohmann::json& value);

// The settings in force; an undecodable entry is logged at error level and gives defaults.
[[nodiscard]] AppProxyConfig load_app_proxy_config(store::Store& store);

// The stored proxy password, or nothing (with a warning naming the reason). Blocking.
[[nodiscard]] std::optional<core::SecretString> load_proxy_password(store::Store& store);

// The route for `target_host` under the application settings; nothing means "connect
// directly". Blocking (the password read); see resolve_app_proxy_async.
[[nodiscard]] std::optional<net::proxy::ResolvedProxy> resolve_app_proxy(
    store::Store& store, std::string_view target_host);

// resolve_app_proxy with the managed store of `app`, on the blocking pool. Without a managed
// store: no proxy.
[[nodiscard]] boost::asio::awaitable<std::optional<net::proxy::ResolvedProxy>>
resolve_app_proxy_async(shell::App& app, std::string target_host);

}  // namespace tolvarin::util::proxy
