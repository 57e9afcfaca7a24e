// The proxy of the updater's requests, chosen from the application's proxy settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/store/store.hpp"

namespace tolvarin::util::update {

// Direct: none. Manual: the proxy's URL (schemes http, https, socks5, socks5h) with the stored
// user name and password set in it; an unparsable URL, another scheme (with a warning) or
// credentials the URL cannot carry give none. System: the condensed system proxy URL. No bypass
// list applies. Blocking (the password read).
[[nodiscard]] std::optional<std::string> updater_proxy_url(store::Store& store);

// The URL with its user name and password removed, for records; unparsable text unchanged.
[[nodiscard]] std::string without_credentials(std::string_view url);

}  // namespace tolvarin::util::update
