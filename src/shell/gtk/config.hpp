// The shell's build-time configuration: the product, its windows, the URL schemes and the
// development-server switch. Nothing here touches GTK, so it can be built before the display.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvarin::shell::gtk {

// The application's own URL schemes: pages and their files come from the asset scheme, calls go
// to the IPC scheme as POST requests whose path is the command name.
inline constexpr std::string_view kAssetScheme = "tolvarin-asset";
inline constexpr std::string_view kIpcScheme = "tolvarin-ipc";
// The origin of pages served from the embedded assets.
inline constexpr std::string_view kAssetOrigin = "tolvarin-asset://localhost";
// The environment variable that points the main window at a development server.
inline constexpr std::string_view kDevUrlVariable = "TOLVARIN_DEV_URL";

struct WindowConfig {
    std::string label;
    std::string title;
    // A path into the embedded assets ("index.html"), resolved against the development server
    // when one is set.
    std::string url;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    // Where the window is placed first; the window manager decides when unset.
    std::optional<int> x{};
    std::optional<int> y{};
    bool decorations = true;
    bool resizable = true;
    // A see-through window background (an RGBA visual where the screen has one).
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;
    // The web view environment's settings, kept as data: WebKitGTK has a counterpart only for
    // the autoplay argument (every page may autoplay) and keeps storage per web context, not
    // per window.
    std::optional<std::string> additional_browser_args{};
    std::optional<std::string> data_directory{};
    bool browser_extensions_enabled = false;
    std::string scroll_bar_style = "default";
};

// Reads a window configuration in the page's form (keys as in shell::WindowBuild). `label` is
// required; a key of the wrong type fails with "invalid window configuration: ..." naming it.
[[nodiscard]] std::expected<WindowConfig, std::string> parse_window_config(
    const nlohmann::json& config);
// The page's form of `config`: every key parse_window_config reads.
[[nodiscard]] nlohmann::json window_config_json(const WindowConfig& config);

// A loopback development server that stands in for the embedded assets.
struct DevServer {
    std::string url;     // as given, e.g. "http://127.0.0.1:1420/"
    std::string origin;  // scheme://host:port, e.g. "http://127.0.0.1:1420"
};

struct AppConfig {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::vector<WindowConfig> windows;
    // Set from TOLVARIN_DEV_URL when that names an acceptable server (see parse_dev_url).
    std::optional<DevServer> dev_server;
    // Why TOLVARIN_DEV_URL was ignored, empty when it was not. The configuration is built before
    // logging starts, so the shell logs this warning once the setup hook has run.
    std::string dev_url_warning;
};

// The configuration of this product: "Tolvarin", com.tolvarin-desktop.app, the window "main"
// (900 x 600, at least 520 x 504) showing index.html. Reads TOLVARIN_DEV_URL: an acceptable
// value sets dev_server, anything else is ignored (dev_url_warning says why).
[[nodiscard]] AppConfig default_app_config();

// Accepts only http URLs on a loopback host (127.0.0.1, localhost, [::1]) with the explicit
// port 1420 or 1430 and no user information. The error says why a value was refused.
[[nodiscard]] std::expected<DevServer, std::string> parse_dev_url(std::string_view text);

// Where a window's configured URL points: the development server when set (its own URL for
// "index.html", its origin plus the path otherwise), or the embedded assets.
[[nodiscard]] std::string resolve_window_url(const WindowConfig& window,
                                             const std::optional<DevServer>& dev);

// The content security policy applied to every page.
[[nodiscard]] std::string content_security_policy();

}  // namespace tolvarin::shell::gtk
