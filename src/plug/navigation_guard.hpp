// The navigation guard: every navigation of the application's web views asks it first. Pages
// of the embedded user interface and of the product's own hosts stay in the application;
// javascript: URLs are refused; web, mail and telephone links go to the system's handler;
// everything else is refused without opening anything.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvarin::plug {

enum class NavigationDecision {
    Allow,           // load inside the web view
    Block,           // refuse, open nothing
    OpenExternally,  // refuse, and hand the URL to the system's handler
};

struct NavigationPolicy {
    // The scheme of the embedded assets; every URL of it stays in the application.
    std::string app_scheme;
    // The development server's origin ("http://127.0.0.1:1420"), when one serves the pages.
    std::optional<std::string> dev_origin;
};

// The decision for `url`; depends on the URL alone.
[[nodiscard]] NavigationDecision decide_navigation(std::string_view url,
                                                   const NavigationPolicy& policy);

// Opens a URL with the system's handler; the error text on failure.
using Opener = std::function<std::expected<void, std::string>(std::string_view url)>;

// The hook: decides, logs, opens where asked; true lets the navigation proceed.
[[nodiscard]] bool on_navigation(std::string_view url, const NavigationPolicy& policy,
                                 const Opener& opener);

}  // namespace tolvarin::plug
