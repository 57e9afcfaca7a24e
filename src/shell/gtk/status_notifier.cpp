// The StatusNotifierItem on the session bus, with its menu exported through libdbusmenu.
#include "shell/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tolvarin::shell::gtk {
namespace {

// The tray's log target: this code is the tray icon of the application.
constexpr std::string_view kTrayTarget = "tolvarin_desktop_lib::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The generated icon: a square of this many pixels.
constexpr int kIconSize = 32;

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon's pixels: ARGB32 in network byte order, a rounded dark tile with a light bar.
GVariant* icon_pixmap() {
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            bool corner = (x < 3 || x >= kIconSize - 3) && (y < 3 || y >= kIconSize - 3);
            bool bar = y >= 20 && y < 24 && x >= 8 && x < 24;
            guint8 a = corner ? 0 : 0xFF;
            guint8 r = bar ? 0xE8 : 0x1F, g = bar ? 0xF0 : 0x6F, b = bar ? 0xFF : 0xB5;
            for (guint8 v : {a, r, g, b}) g_variant_builder_add(&bytes, "y", v);
        }
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&list, "(ii@ay)", kIconSize, kIconSize, g_variant_builder_end(&bytes));
    return g_variant_builder_end(&list);
}

}  // namespace

struct StatusNotifier::Impl {
    StatusNotifierConfig config;
    GDBusConnection* bus = nullptr;
    guint owner_id = 0;
    guint registration_id = 0;
    guint watcher_watch = 0;
    std::string bus_name;
    DbusmenuServer* menu_server = nullptr;
    DbusmenuMenuitem* menu_root = nullptr;
    GDBusNodeInfo* node = nullptr;

    ~Impl() {
        if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
        if (registration_id != 0 && bus != nullptr)
            g_dbus_connection_unregister_object(bus, registration_id);
        if (owner_id != 0) g_bus_unown_name(owner_id);
        if (menu_server != nullptr) g_object_unref(menu_server);
        if (menu_root != nullptr) g_object_unref(menu_root);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) g_object_unref(bus);
    }

    void register_with_watcher() {
        g_dbus_connection_call(
            bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply != nullptr) {
                    g_variant_unref(reply);
                    return;
                }
                TLOG_WARN(kTrayTarget, "[Tray] no tray host on this desktop: {}",
                          error != nullptr ? error->message : "unknown error");
                if (error != nullptr) g_error_free(error);
            },
            nullptr);
    }
};

StatusNotifier::StatusNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifier::~StatusNotifier() = default;
const std::string& StatusNotifier::bus_name() const {
    return impl_->bus_name;
}

std::expected<std::unique_ptr<StatusNotifier>, std::string> StatusNotifier::create(
    StatusNotifierConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);

    // The menu: ids kept on the items for the activation handler.
    impl->menu_root = dbusmenu_menuitem_new();
    for (const auto& [id, text] : impl->config.menu) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        g_object_set_data_full(G_OBJECT(item), "tolvarin-id", g_strdup(std::string(id).c_str()),
                               g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) {
                             auto* self = static_cast<Impl*>(data);
                             const char* chosen = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(mi), "tolvarin-id"));
                             if (chosen != nullptr && self->config.menu_chosen)
                                 self->config.menu_chosen(chosen);
                         }),
                         impl.get());
        dbusmenu_menuitem_child_append(impl->menu_root, item);
        g_object_unref(item);
    }

    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (impl->bus == nullptr) {
        TLOG_WARN(kTrayTarget, "[Tray] no session bus, the tray icon is not shown: {}",
                  error != nullptr ? error->message : "unknown error");
        if (error != nullptr) g_error_free(error);
        return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(impl)));
    }

    impl->menu_server = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(impl->menu_server, impl->menu_root);

    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (impl->node == nullptr) {
        std::string message = error != nullptr ? error->message : "bad introspection data";
        if (error != nullptr) g_error_free(error);
        return std::unexpected("tray item interface: " + message);
    }

    static const GDBusInterfaceVTable vtable = {
        // Methods: a left click is Activate; the host shows the menu itself.
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (g_strcmp0(method, "Activate") == 0 && self->config.activate)
                self->config.activate();
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer data) -> GVariant* {
            auto* self = static_cast<Impl*>(data);
            std::string_view p(property);
            if (p == "Category") return g_variant_new_string("ApplicationStatus");
            if (p == "Id") return g_variant_new_string("tolvarin");
            if (p == "Title") return g_variant_new_string(self->config.title.c_str());
            if (p == "Status") return g_variant_new_string("Active");
            if (p == "WindowId") return g_variant_new_int32(0);
            if (p == "IconName") return g_variant_new_string("");
            if (p == "IconPixmap") return icon_pixmap();
            if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
            if (p == "Menu") return g_variant_new_object_path(kMenuPath);
            if (p == "ToolTip") {
                return g_variant_new("(s@a(iiay)ss)", "", icon_pixmap(), self->config.title.c_str(),
                                     "");
            }
            return nullptr;
        },
        nullptr,
        {nullptr},
    };
    impl->registration_id = g_dbus_connection_register_object(
        impl->bus, kItemPath, impl->node->interfaces[0], &vtable, impl.get(), nullptr, &error);
    if (impl->registration_id == 0) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return std::unexpected("export tray item: " + message);
    }

    impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    impl->owner_id =
        g_bus_own_name_on_connection(impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    // Register now and again whenever a tray host (re)appears.
    impl->watcher_watch = g_bus_watch_name_on_connection(
        impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            static_cast<Impl*>(data)->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer) {
            TLOG_WARN(kTrayTarget,
                      "[Tray] no tray host on this desktop; the icon appears when one starts");
        },
        impl.get(), nullptr);
    return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(impl)));
}

}  // namespace tolvarin::shell::gtk
