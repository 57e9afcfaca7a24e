#include "shell/gtk/plugins.hpp"

#include <array>

#include "shell/gtk/gtk_app.hpp"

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

Plugin named(std::string name) { return Plugin{std::move(name), {}}; }

}  // namespace

std::vector<Plugin> standard_plugins(PluginSettings settings) {
    std::vector<Plugin> plugins;
    plugins.push_back(named("single-instance"));
    plugins.push_back(named("window-state"));
    plugins.push_back(named("os"));
    plugins.push_back(named("upload"));
    plugins.push_back(named("fs"));
    plugins.push_back(named("process"));
    plugins.push_back(Plugin{"opener", [](GtkApp& app) { app.add_page_script(std::string(kOpener)); }});
    plugins.push_back(named("deep-link"));
    plugins.push_back(named("http"));
    plugins.push_back(named("store"));
    plugins.push_back(named("websocket"));
    plugins.push_back(named("updater"));
    plugins.push_back(named("dialog"));
    plugins.push_back(named("clipboard-manager"));
    plugins.push_back(named("global-shortcut"));
    plugins.push_back(Plugin{"prevent-default", [](GtkApp& app) {
                                 app.add_page_script(std::string(kPreventDefault));
                             }});
    plugins.push_back(Plugin{"navigation-guard", [hook = std::move(settings.navigation)](GtkApp& app) {
                                 if (hook) app.set_navigation_hook(hook);
                             }});
    return plugins;
}

std::string_view prevent_default_script() { return kPreventDefault; }
std::string_view opener_script() { return kOpener; }

bool opener_accepts(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
        if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

}  // namespace tolvarin::shell::gtk
