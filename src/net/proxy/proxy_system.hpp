// The operating system's proxy settings as the application uses them: read into four
// optional texts, resolved for one target host, or condensed into one proxy URL for HTTP
// clients. Nothing is stored: every call reads the system anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/proxy/proxy_resolved.hpp"
#include "platform/system_proxy.hpp"

namespace tolvarin::net::proxy {

struct SystemProxySettings {
    std::optional<std::string> http;      // key "http", else "*"
    std::optional<std::string> https;     // key "https"
    std::optional<std::string> socks;     // key "all", else "socks", else "socks5"
    std::optional<std::string> no_proxy;  // bypass entries joined with ","; absent when none
    friend bool operator==(const SystemProxySettings&, const SystemProxySettings&) = default;
};

// Fills the four fields from a facility report (values copied untouched).
[[nodiscard]] SystemProxySettings settings_from_report(const platform::SystemProxyReport& report);

// Asks the system proxy facility on the caller's thread; a failure or no configuration gives
// four absent fields, without a record. Never fails.
[[nodiscard]] SystemProxySettings read_system_proxy();
// The same with explicit sources (tests, and callers that must not touch GSettings).
[[nodiscard]] SystemProxySettings read_system_proxy(const platform::SystemProxySources& sources);

// Tests replace the sources that read_system_proxy() uses; nothing restores the default.
void set_system_proxy_sources(std::optional<platform::SystemProxySources> sources);

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Reads an address text ("proxy:8080", "http://p:3128/x", "[::1]:3128", "socks5h://c") with
// `default_scheme` when it has no "scheme://". Schemes: http, https, socks, socks5, socks5h,
// in small letters. Brackets of an IPv6 host are removed. Nothing when it cannot be read.
[[nodiscard]] std::optional<HostPort> parse_proxy_url(std::string_view text,
                                                      std::string_view default_scheme);

// The route for `target_host` under `settings`: bypassed, socks (remote DNS), then http or
// https. Logs a warning when the chosen http/https text cannot be read.
[[nodiscard]] std::optional<ResolvedProxy> resolve_system_proxy(
    std::string_view target_host, const SystemProxySettings& settings);
[[nodiscard]] std::optional<ResolvedProxy> resolve_system_proxy(std::string_view target_host);

// One proxy URL ("socks5h://c:1080", "http://p:8080", "http://[::1]:3128") or nothing.
[[nodiscard]] std::optional<std::string> system_proxy_url(const SystemProxySettings& settings);

}  // namespace tolvarin::net::proxy
