#include "shell/gtk/config.hpp"

#include "platform/known_folders.hpp"

#include <cstdlib>

#include <glib.h>

#include <fmt/format.h>

namespace tolvarin::shell::gtk {
namespace {

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// The main window's web view arguments as the product ships them (see WindowConfig).
constexpr std::string_view kMainBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,HideCursorWhileTyping "
    "--autoplay-policy=no-user-gesture-required";

std::string invalid(std::string_view key, std::string_view what) {
    return fmt::format("invalid window configuration: `{}` must be {}", key, what);
}

// Each reader leaves `out` alone when the key is absent (or null, for the optional ones).
std::expected<void, std::string> read_int(const nlohmann::json& c, std::string_view key, int& out) {
    auto it = c.find(key);
    if (it == c.end()) return {};
    if (!it->is_number()) return std::unexpected(invalid(key, "a number"));
    const double v = it->get<double>();
    if (!(v >= -1e6 && v <= 1e6)) return std::unexpected(invalid(key, "a number of pixels"));
    out = static_cast<int>(v);
    return {};
}

std::expected<void, std::string> read_opt_int(const nlohmann::json& c, std::string_view key,
                                              std::optional<int>& out) {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) return {};
    int v = 0;
    if (auto r = read_int(c, key, v); !r) return r;
    out = v;
    return {};
}

std::expected<void, std::string> read_bool(const nlohmann::json& c, std::string_view key,
                                           bool& out) {
    auto it = c.find(key);
    if (it == c.end()) return {};
    if (!it->is_boolean()) return std::unexpected(invalid(key, "a boolean"));
    out = it->get<bool>();
    return {};
}

std::expected<void, std::string> read_text(const nlohmann::json& c, std::string_view key,
                                           std::string& out) {
    auto it = c.find(key);
    if (it == c.end()) return {};
    if (!it->is_string()) return std::unexpected(invalid(key, "a string"));
    out = it->get<std::string>();
    return {};
}

std::expected<void, std::string> read_opt_text(const nlohmann::json& c, std::string_view key,
                                               std::optional<std::string>& out) {
    auto it = c.find(key);
    if (it == c.end() || it->is_null()) {
        out.reset();
        return {};
    }
    std::string v;
    if (auto r = read_text(c, key, v); !r) return r;
    out = std::move(v);
    return {};
}

}  // namespace

std::expected<WindowConfig, std::string> parse_window_config(const nlohmann::json& c) {
    if (!c.is_object())
        return std::unexpected(std::string("invalid window configuration: not an object"));
    WindowConfig w;
    w.url = "index.html";
    if (!c.contains("label")) return std::unexpected(invalid("label", "given"));
    std::expected<void, std::string> r;
    const auto step = [&](std::expected<void, std::string> one) {
        if (r && !one) r = std::move(one);
    };
    step(read_text(c, "label", w.label));
    step(read_text(c, "url", w.url));
    step(read_text(c, "title", w.title));
    step(read_int(c, "width", w.width));
    step(read_int(c, "height", w.height));
    step(read_int(c, "minWidth", w.min_width));
    step(read_int(c, "minHeight", w.min_height));
    step(read_opt_int(c, "x", w.x));
    step(read_opt_int(c, "y", w.y));
    step(read_bool(c, "visible", w.visible));
    step(read_bool(c, "decorations", w.decorations));
    step(read_bool(c, "resizable", w.resizable));
    step(read_bool(c, "transparent", w.transparent));
    step(read_bool(c, "alwaysOnTop", w.always_on_top));
    step(read_bool(c, "skipTaskbar", w.skip_taskbar));
    step(read_bool(c, "focus", w.focus));
    step(read_opt_text(c, "additionalBrowserArgs", w.additional_browser_args));
    step(read_opt_text(c, "dataDirectory", w.data_directory));
    step(read_bool(c, "browserExtensionsEnabled", w.browser_extensions_enabled));
    step(read_text(c, "scrollBarStyle", w.scroll_bar_style));
    if (!r) return std::unexpected(r.error());
    if (w.label.empty()) return std::unexpected(invalid("label", "a non-empty string"));
    if (w.width <= 0 || w.height <= 0) {
        return std::unexpected(
            std::string("invalid window configuration: the size must be positive"));
    }
    return w;
}

nlohmann::json window_config_json(const WindowConfig& w) {
    const auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    return nlohmann::json{{"label", w.label},
                          {"url", w.url},
                          {"title", w.title},
                          {"width", w.width},
                          {"height", w.height},
                          {"minWidth", w.min_width},
                          {"minHeight", w.min_height},
                          {"x", opt(w.x)},
                          {"y", opt(w.y)},
                          {"visible", w.visible},
                          {"decorations", w.decorations},
                          {"resizable", w.resizable},
                          {"transparent", w.transparent},
                          {"alwaysOnTop", w.always_on_top},
                          {"skipTaskbar", w.skip_taskbar},
                          {"focus", w.focus},
                          {"additionalBrowserArgs", opt(w.additional_browser_args)},
                          {"dataDirectory", opt(w.data_directory)},
                          {"browserExtensionsEnabled", w.browser_extensions_enabled},
                          {"scrollBarStyle", w.scroll_bar_style}};
}

AppConfig default_app_config() {
    AppConfig config;
    config.product_name = "Tolvarin";
    config.identifier = "com.tolvarin-desktop.app";
    config.version = TOLVARIN_VERSION;
    WindowConfig main;
    main.label = "main";
    main.title = config.product_name;
    main.url = "index.html";
    main.width = 900;
    main.height = 600;
    main.min_width = 520;
    main.min_height = 504;
    main.visible = true;
    main.additional_browser_args = std::string(kMainBrowserArgs);
    config.windows.push_back(std::move(main));
    if (auto dev = platform::env_value(std::string(kDevUrlVariable).c_str())) {
        auto server = parse_dev_url(*dev);
        if (server) {
            config.dev_server = std::move(*server);
        } else {
            config.dev_url_warning =
                fmt::format("ignoring {}={:?}: {}", kDevUrlVariable, *dev, server.error());
        }
    }
    return config;
}

std::expected<DevServer, std::string> parse_dev_url(std::string_view text) {
    GError* error = nullptr;
    std::unique_ptr<GUri, UriDeleter> uri(
        g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_NONE, &error));
    if (!uri) {
        std::string reason = error ? error->message : "not a URL";
        g_clear_error(&error);
        return std::unexpected("not a URL: " + reason);
    }
    const std::string scheme = g_uri_get_scheme(uri.get());
    if (scheme != "http") return std::unexpected("the scheme must be http");
    if (g_uri_get_userinfo(uri.get())) return std::unexpected("user information is not allowed");
    const char* host_c = g_uri_get_host(uri.get());
    const std::string host = host_c ? host_c : "";
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
        return std::unexpected("the host must be a loopback address");
    }
    const int port = g_uri_get_port(uri.get());
    if (port != 1420 && port != 1430) return std::unexpected("the port must be 1420 or 1430");
    const std::string shown_host = host == "::1" ? "[::1]" : host;
    return DevServer{std::string(text), scheme + "://" + shown_host + ":" + std::to_string(port)};
}

std::string resolve_window_url(const WindowConfig& window, const std::optional<DevServer>& dev) {
    if (dev) return window.url == "index.html" ? dev->url : dev->origin + "/" + window.url;
    return std::string(kAssetOrigin) + "/" + window.url;
}

std::string content_security_policy() {
    // Deployment hosts: the content-delivery hosts, the sign-in service and the web site.
    const std::string cdn1 = "https://cdn.tolvarin.app";
    const std::string cdn2 = "https://static.tolvarin.app";
    const std::string dev =
        "http://127.0.0.1:1430 http://localhost:1430 "
        "http://127.0.0.1:1420 http://localhost:1420";
    const std::string schemes = std::string(kAssetScheme) + ": " + std::string(kIpcScheme) + ":";
    // Every script of a page can call local commands, so scripts come only from the page's own
    // origin, the named hosts and the development servers; eval() is not admitted.
    return "default-src 'self' data: blob: https: http: ws: wss: " + schemes +
           " 'unsafe-inline' 'unsafe-eval'; "
           "script-src 'self' blob: data: " +
           cdn1 + " " + cdn2 + " " + dev +
           " 'unsafe-inline'; "
           "style-src 'self' https: http: " +
           cdn1 +
           " 'unsafe-inline'; "
           "connect-src 'self' https: http: ws: wss: " +
           schemes +
           " data: blob:; "
           "worker-src 'self' " +
           dev +
           " blob: data: 'unsafe-inline' 'unsafe-eval'; "
           "child-src 'self' " +
           dev +
           " https://login.tolvarin.app https://auth.tolvarin.app"
           " https://tolvarin.app https://www.tolvarin.app blob: data:; "
           "media-src 'self' https: http: " +
           cdn1 + " data: blob:";
}

}  // namespace tolvarin::shell::gtk
