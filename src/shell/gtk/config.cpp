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

}  // namespace

AppConfig default_app_config() {
    AppConfig config;
    config.product_name = "Tolvarin";
    config.identifier = "com.tolvarin-desktop.app";
    config.version = TOLVARIN_VERSION;
    config.windows.push_back(WindowConfig{.label = "main",
                                          .title = config.product_name,
                                          .url = "index.html",
                                          .width = 900,
                                          .height = 600,
                                          .min_width = 520,
                                          .min_height = 504,
                                          .visible = true});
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
