// The shell's two URL schemes on its web context (private to shell/gtk).
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tolvarin::shell::gtk {

class GtkApp;

// Serves the embedded assets, decompressed, with their MIME types.
void register_asset_scheme(WebKitWebContext* context);
// Accepts calls, page events and channel fetches from the application's own pages.
void register_ipc_scheme(WebKitWebContext* context, GtkApp& app);

// The decompressed text of an embedded asset, or nothing when there is none.
[[nodiscard]] std::optional<std::string> asset_text(std::string_view path);

}  // namespace tolvarin::shell::gtk
