// System proxy reading, address-text parsing, system-mode resolution and the one-URL form.
#include "net/proxy/proxy_system.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "net/proxy/proxy_bypass.hpp"

namespace tolvarin::net::proxy {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::util::proxy";

std::mutex g_sources_mutex;
std::optional<platform::SystemProxySources> g_sources;

std::optional<std::string> first_of(const std::map<std::string, std::string>& m,
                                    std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (auto it = m.find(k); it != m.end()) return it->second;
    return std::nullopt;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return 1080;
    return std::nullopt;
}

// The bracket rule: "[x]" loses both brackets; nothing when the host is or becomes empty.
std::optional<std::string> unbracket(std::string_view host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

}  // namespace

SystemProxySettings settings_from_report(const platform::SystemProxyReport& report) {
    SystemProxySettings s;
    s.http = first_of(report.proxies, {"http", "*"});
    s.https = first_of(report.proxies, {"https"});
    s.socks = first_of(report.proxies, {"all", "socks", "socks5"});
    if (!report.bypass.empty()) {
        std::string joined;
        for (const auto& b : report.bypass) {
            if (!joined.empty()) joined.push_back(',');
            joined += b;
        }
        s.no_proxy = std::move(joined);
    }
    return s;
}

void set_system_proxy_sources(std::optional<platform::SystemProxySources> sources) {
    std::lock_guard lock(g_sources_mutex);
    g_sources = std::move(sources);
}

SystemProxySettings read_system_proxy(const platform::SystemProxySources& sources) {
    auto answer = platform::system_proxy_report(sources);
    if (!answer || !*answer) return {};
    return settings_from_report(**answer);
}

SystemProxySettings read_system_proxy() {
    platform::SystemProxySources sources;
    {
        std::lock_guard lock(g_sources_mutex);
        if (g_sources) sources = *g_sources;
    }
    return read_system_proxy(sources);
}

std::optional<HostPort> parse_proxy_url(std::string_view text, std::string_view default_scheme) {
    text = trim_unicode(text);
    if (text.empty()) return std::nullopt;
    std::string_view scheme = default_scheme;
    std::string_view rest = text;
    if (const auto sep = text.find("://"); sep != std::string_view::npos) {
        scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    }
    const auto scheme_port = default_port(scheme);
    if (!scheme_port) return std::nullopt;
    rest = rest.substr(0, rest.find_first_of("/?"));
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        const auto digits = rest.substr(colon + 1);
        const bool numeric =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (numeric) {
            std::uint32_t port = 0;
            for (char c : digits) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::nullopt;
            }
            auto host = unbracket(rest.substr(0, colon));
            if (!host) return std::nullopt;
            return HostPort{std::move(*host), static_cast<std::uint16_t>(port)};
        }
    }
    auto host = unbracket(rest);
    if (!host) return std::nullopt;
    return HostPort{std::move(*host), *scheme_port};
}

std::optional<ResolvedProxy> resolve_system_proxy(std::string_view target_host,
                                                  const SystemProxySettings& s) {
    if (no_proxy_matches(target_host, s.no_proxy)) return std::nullopt;
    if (s.socks) {
        if (auto hp = parse_proxy_url(*s.socks, "socks5h"))
            return ResolvedProxy::socks5(true, hp->port, std::nullopt, std::nullopt,
                                         std::move(hp->host), true);
    }
    const bool from_http = s.http.has_value();
    const std::optional<std::string>& chosen = from_http ? s.http : s.https;
    if (!chosen) return std::nullopt;
    auto hp = parse_proxy_url(*chosen, from_http ? "http" : "https");
    if (!hp) {
        TLOG_WARN(kTarget, "system-proxy parse failed, fallback direct");
        return std::nullopt;
    }
    const bool tls = !from_http || chosen->starts_with("https://");
    return ResolvedProxy::http(tls, hp->port, std::nullopt, std::nullopt, std::move(hp->host),
                               true);
}

std::optional<ResolvedProxy> resolve_system_proxy(std::string_view target_host) {
    return resolve_system_proxy(target_host, read_system_proxy());
}

std::optional<std::string> system_proxy_url(const SystemProxySettings& s) {
    std::string_view text;
    std::string_view default_scheme;
    std::string_view url_scheme;
    if (s.socks) {
        text = *s.socks;
        default_scheme = "socks5h";
        url_scheme = "socks5h";
    } else if (s.http) {
        text = *s.http;
        default_scheme = "http";
        url_scheme = trim_unicode(text).starts_with("https://") ? "https" : "http";
    } else if (s.https) {
        text = *s.https;
        default_scheme = "https";
        url_scheme = "https";
    } else {
        return std::nullopt;
    }
    auto hp = parse_proxy_url(text, default_scheme);
    if (!hp) return std::nullopt;
    const bool ipv6 = hp->host.find(':') != std::string::npos;
    return ipv6 ? fmt::format("{}://[{}]:{}", url_scheme, hp->host, hp->port)
                : fmt::format("{}://{}:{}", url_scheme, hp->host, hp->port);
}

}  // namespace tolvarin::net::proxy
