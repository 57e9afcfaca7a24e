#include "plug/navigation_guard.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/log.hpp"
#include "pure/url.hpp"

namespace tolvarin::plug {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib::plug::navigation_guard";

// Hosts whose http/https pages stay in the application, matched as whole names: the host of
// the embedded interface over http and the product's own web services. Fixed at build time.
constexpr std::array<std::string_view, 6> kAllowedHosts = {
    "tolvarin.localhost", "tolvarin.app",         "www.tolvarin.app",
    "docs.tolvarin.app",  "account.tolvarin.app", "api.tolvarin.app",
};

// Only these are handed to the system: a file:, data: or custom-scheme URL could start a
// program or open a local file on a page's say-so.
constexpr std::array<std::string_view, 4> kExternalSchemes = {"http", "https", "mailto", "tel"};

// The scheme as the URL standard reads it: letters, digits, "+", "-", "." before the first
// colon, starting with a letter; in small letters. Empty when there is none.
std::string scheme_of(std::string_view url) {
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
    url.remove_prefix(start);
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        bool ok = std::isalpha(c) != 0 ||
                  (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

bool is_one_of(std::string_view value, std::span<const std::string_view> list) {
    return std::ranges::find(list, value) != list.end();
}

}  // namespace

NavigationDecision decide_navigation(std::string_view url, const NavigationPolicy& policy) {
    const std::string scheme = scheme_of(url);
    if (!scheme.empty() && scheme == policy.app_scheme) return NavigationDecision::Allow;
    if (scheme == "http" || scheme == "https") {
        auto parsed = util::Url::parse(url);
        if (parsed && parsed->host()) {
            if (is_one_of(*parsed->host(), kAllowedHosts)) return NavigationDecision::Allow;
            if (policy.dev_origin) {
                std::string origin = parsed->scheme() + "://" + *parsed->host();
                if (parsed->port()) origin += ":" + std::to_string(*parsed->port());
                if (origin == *policy.dev_origin) return NavigationDecision::Allow;
            }
        }
    }
    if (scheme == "javascript") return NavigationDecision::Block;
    if (is_one_of(scheme, kExternalSchemes)) return NavigationDecision::OpenExternally;
    return NavigationDecision::Block;
}

bool on_navigation(std::string_view url, const NavigationPolicy& policy, const Opener& opener) {
    switch (decide_navigation(url, policy)) {
        case NavigationDecision::Allow:
            return true;
        case NavigationDecision::OpenExternally: {
            TLOG_INFO(kTarget, "navigation-guard: redirecting to browser: {}", url);
            if (auto opened = opener(url); !opened) {
                TLOG_ERROR(kTarget, "navigation-guard: failed to open URL: {}", opened.error());
            }
            return false;
        }
        case NavigationDecision::Block:
            break;
    }
    if (scheme_of(url) == "javascript") {
        TLOG_WARN(kTarget, "navigation-guard: blocked javascript: URL");
    } else {
        TLOG_WARN(kTarget, "navigation-guard: refused URL of scheme \"{}\"", scheme_of(url));
    }
    return false;
}

}  // namespace tolvarin::plug
