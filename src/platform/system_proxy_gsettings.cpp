// The GNOME proxy settings (org.gnome.system.proxy) through GSettings: mode "manual" with
// the http, https and socks hosts and ports, and ignore-hosts as bypass entries. Any other
// mode, or a system without the schema, yields no configuration.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <memory>
#include <string_view>

#include "platform/system_proxy.hpp"

namespace tolvarin::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

std::string take_string(gchar* s) {
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
}

// "host:port" of one protocol's child settings, or nothing when its host is empty.
std::optional<std::string> endpoint(GSettings* parent, const char* child) {
    GPtr<GSettings> settings(g_settings_get_child(parent, child));
    if (!settings) return std::nullopt;
    std::string host = take_string(g_settings_get_string(settings.get(), "host"));
    if (host.empty()) return std::nullopt;
    const int port = g_settings_get_int(settings.get(), "port");
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    if (port > 0) host += ":" + std::to_string(port);
    return host;
}

}  // namespace

SystemProxyAnswer system_proxy_from_gsettings(const std::optional<std::filesystem::path>& keyfile) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
    if (source == nullptr) return std::optional<SystemProxyReport>{};
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, kSchema, TRUE));
    if (!schema) return std::optional<SystemProxyReport>{};
    GPtr<GSettingsBackend> backend;
    if (keyfile) backend.reset(g_keyfile_settings_backend_new(keyfile->c_str(), "/", nullptr));
    GPtr<GSettings> settings(g_settings_new_full(schema.get(), backend.get(), nullptr));
    if (!settings) return std::unexpected(std::string("GSettings: cannot open ") + kSchema);

    if (take_string(g_settings_get_string(settings.get(), "mode")) != "manual")
        return std::optional<SystemProxyReport>{};
    SystemProxyReport report;
    if (auto v = endpoint(settings.get(), "http")) report.proxies["http"] = *v;
    if (auto v = endpoint(settings.get(), "https")) report.proxies["https"] = *v;
    if (auto v = endpoint(settings.get(), "socks")) report.proxies["socks"] = *v;
    if (report.proxies.empty()) return std::optional<SystemProxyReport>{};
    gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) {
        const std::string_view entry = *h;
        if (entry == "<local>")
            report.bypass_local = true;
        else if (!entry.empty())
            report.bypass.emplace_back(entry);
    }
    g_strfreev(hosts);
    return std::optional<SystemProxyReport>{std::move(report)};
}

}  // namespace tolvarin::platform
