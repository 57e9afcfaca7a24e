// The shell's two URL schemes on its web context (private to shell/gtk).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GBytes GBytes;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tolvarin::shell::gtk {

class GtkApp;

// Serves the embedded assets, decompressed, with their MIME types.
void register_asset_scheme(WebKitWebContext* context);
// Accepts calls, page events and channel fetches from the application's own pages.
void register_ipc_scheme(WebKitWebContext* context, GtkApp& app);

// Finishes `request` with `status`, `mime` (also sent as the Content-Type header) and `body`
// (the caller keeps its reference). A non-empty `allow_origin` is sent as
// Access-Control-Allow-Origin, which lets that origin read the answer. Main thread.
void finish_request(WebKitURISchemeRequest* request, int status, const char* mime, GBytes* body,
                    const std::string& allow_origin = {});

// Answers the page's fetch of its channel messages with `batch` (see assets/bridge.js).
// Main thread.
void answer_pull(WebKitURISchemeRequest* request, std::vector<std::byte> batch,
                 const std::string& origin);

// The decompressed text of an embedded asset, or nothing when there is none.
[[nodiscard]] std::optional<std::string> asset_text(std::string_view path);

}  // namespace tolvarin::shell::gtk
