// Which target hosts bypass a proxy: the built-in list "localhost,127.0.0.1,::1" always, in
// front of the user's or the system's comma-separated list of names, suffixes, addresses and
// networks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::net::proxy {

inline constexpr std::string_view DEFAULT_NO_PROXY = "localhost,127.0.0.1,::1";

// DEFAULT_NO_PROXY alone when `list` is absent or blank; else DEFAULT_NO_PROXY, "," and
// `list` unchanged.
[[nodiscard]] std::string effective_no_proxy(const std::optional<std::string>& list);

// True when `host` (a name, an IPv4 address, or an IPv6 address with or without brackets,
// no port) bypasses proxies under the effective list built from `list`. Entries: "*" (all),
// ".suffix" or "*.suffix", a network "addr/len" (also the short IPv4 forms 10/8, 192.168/16),
// an address (compared by value), or a name (ASCII case-insensitive). An empty host bypasses.
[[nodiscard]] bool no_proxy_matches(std::string_view host, const std::optional<std::string>& list);

// Trims Unicode White_Space at both ends (the UTF-8 encoded forms).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

}  // namespace tolvarin::net::proxy
