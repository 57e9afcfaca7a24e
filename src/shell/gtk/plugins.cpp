#include "shell/gtk/plugins.hpp"

#include <algorithm>
#include <array>

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/window_state.hpp"

namespace tolvarin::shell::gtk {
namespace {

// Keys whose default handling the web view must not perform, as "Ctrl+Shift+Key".
constexpr std::string_view kPreventDefault = R"js((() => {
  'use strict';
  const reserved = new Set(['F3', 'Ctrl+F', 'Ctrl+G', 'Ctrl+Shift+G', 'F7', 'Ctrl+Shift+I',
    'Ctrl+J', 'Shift+Tab', 'F5', 'Ctrl+F5', 'Shift+F5', 'Ctrl+R', 'Ctrl+Shift+R', 'Ctrl+U',
    'Ctrl+O', 'Ctrl+P', 'Ctrl+Shift+P']);
  window.addEventListener('keydown', (e) => {
    if (e.altKey || e.metaKey || typeof e.key !== 'string') return;
    const key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
    const combo = (e.ctrlKey ? 'Ctrl+' : '') + (e.shiftKey ? 'Shift+' : '') + key;
    if (reserved.has(combo)) e.preventDefault();
  }, true);
  window.addEventListener('contextmenu', (e) => e.preventDefault(), true);
})();)js";

constexpr std::string_view kOpener = R"js((() => {
  'use strict';
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    const url = new URL(link.href, document.baseURI);
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    fetch('tolvarin-ipc://localhost/.open', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: url.href }) })
      .catch(() => {});
  });
})();)js";

// The order is the initialisation order.
constexpr std::array<std::string_view, 17> kOrder = {"single-instance",
                                                     "window-state",
                                                     "os",
                                                     "upload",
                                                     "fs",
                                                     "process",
                                                     "opener",
                                                     "deep-link",
                                                     "http",
                                                     "store",
                                                     "websocket",
                                                     "updater",
                                                     "dialog",
                                                     "clipboard-manager",
                                                     "global-shortcut",
                                                     "prevent-default",
                                                     "navigation-guard"};

}  // namespace

std::vector<Plugin> standard_plugins(PluginSettings settings) {
    std::vector<Plugin> plugins;
    for (std::string_view name : kOrder) plugins.push_back(Plugin{std::string(name), {}});
    auto entry = [&](std::string_view name) -> Plugin& {
        return *std::ranges::find(plugins, name, &Plugin::name);
    };
    entry("window-state").init = [](GtkApp& app) { install_window_state(app); };
    entry("opener").init = [](GtkApp& app) { app.add_page_script(std::string(kOpener)); };
    entry("prevent-default").init = [](GtkApp& app) {
        app.add_page_script(std::string(kPreventDefault));
    };
    entry("navigation-guard").init = [hook = std::move(settings.navigation)](GtkApp& app) {
        if (hook) app.set_navigation_hook(hook);
    };
    return plugins;
}

std::string_view prevent_default_script() {
    return kPreventDefault;
}
std::string_view opener_script() {
    return kOpener;
}

bool opener_accepts(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
        if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

}  // namespace tolvarin::shell::gtk
