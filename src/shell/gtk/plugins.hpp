// The shell's plugins, registered on the application in a fixed order that is also the order
// in which they initialise. Most are named entries only: the native side does not call them and
// the user interface of this project does not use them yet.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace tolvarin::shell::gtk {

class GtkApp;

// Decides whether a page may navigate to `url` (true: go on).
using NavigationHook = std::function<bool(Window& window, std::string_view url)>;
// A later launch handed over its working directory and arguments.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
    std::string name;
    // Runs during build_app, in registration order; empty for named entries.
    std::function<void(GtkApp&)> init;
};

struct PluginSettings {
    SecondInstanceHandler second_instance;  // kept for the single-instance facility
    NavigationHook navigation;              // the program's navigation guard
};

// The seventeen plugins in their order, from "single-instance" to "navigation-guard".
[[nodiscard]] std::vector<Plugin> standard_plugins(PluginSettings settings);

// The script that suppresses the web view's own handling of the reserved keys (F5, Ctrl+R, ...)
// and of the context menu in every page.
[[nodiscard]] std::string_view prevent_default_script();
// The script that hands link clicks meant for a new window (target _blank, or Ctrl/Shift held)
// with an http:, https:, mailto: or tel: URL to the system instead of the page.
[[nodiscard]] std::string_view opener_script();
// True for the URL schemes that the opener hands to the system.
[[nodiscard]] bool opener_accepts(std::string_view url);

}  // namespace tolvarin::shell::gtk
