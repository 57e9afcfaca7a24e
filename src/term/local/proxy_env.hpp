// The proxy variables a local shell gets from the application's proxy setting, so that the
// programs run in it (curl, package managers, git) go where the application goes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy/proxy_system.hpp"
#include "util/proxy/proxy_config.hpp"

namespace tolvarin::term::local {

// What every shell bypasses, whatever the setting says.
inline constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";

// A URL without its user name and password ("http://u:p@h:3128" gives "http://h:3128"), so that
// no credential lands in a shell's environment.
[[nodiscard]] std::string without_userinfo(std::string_view url);

// The proxy URL and the source of the no-proxy list for `config`: "system" reads `system`,
// "manual" the configured address, "direct" gives none.
struct ProxySource {
    std::optional<std::string> url;
    std::optional<std::string> no_proxy;
};
[[nodiscard]] ProxySource proxy_source(const util::proxy::AppProxyConfig& config,
                                       const net::proxy::SystemProxySettings& system);

// Adds http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY (the URL) and
// no_proxy, NO_PROXY (kDefaultNoProxy, then "," and the source list unless that is absent or
// blank) to `env`, each only where `env` has no key of exactly that name. Nothing without a URL.
void add_proxy_variables(std::map<std::string, std::string>& env, const ProxySource& source);

}  // namespace tolvarin::term::local
