// A tray host's part on a private session bus: it owns org.kde.StatusNotifierWatcher and
// records every item that registers, as a desktop's tray does. Its bus connection serves on a
// thread of its own; the test calls the items through the same connection (bounded calls).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvarin::e2e_desktop {

class FakeWatcher {
  public:
    // Connects to `bus_address` and claims the watcher's name; check problem() after.
    explicit FakeWatcher(const std::string& bus_address) : context_(g_main_context_new()) {
        thread_ = std::thread([this, bus_address] { serve(bus_address); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [this] { return owned_ || !problem_.empty(); });
        if (!owned_ && problem_.empty()) problem_ = "the watcher's name was not granted in time";
    }
    ~FakeWatcher() {
        g_main_context_invoke(
            context_,
            [](gpointer data) {
                static_cast<FakeWatcher*>(data)->stopping_ = true;
                return G_SOURCE_REMOVE;
            },
            this);
        if (thread_.joinable()) thread_.join();
        g_main_context_unref(context_);
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    [[nodiscard]] std::string problem() const {
        std::lock_guard lock(mutex_);
        return problem_;
    }

    // The first item that registered within `limit`, as the name it gave.
    [[nodiscard]] std::optional<std::string> wait_item(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        return items_.front();
    }

    // Calls `method` on `name` at `path`, at most 5 s; the reply, or the error's text.
    struct Reply {
        GVariant* value = nullptr;  // owned; null on error
        std::string error;
        ~Reply() {
            if (value != nullptr) g_variant_unref(value);
        }
    };
    [[nodiscard]] std::unique_ptr<Reply> call(const std::string& name, const std::string& path,
                                              const std::string& interface,
                                              const std::string& method, GVariant* args) const {
        auto reply = std::make_unique<Reply>();
        if (connection_ == nullptr) {
            if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
            reply->error = "no connection";
            return reply;
        }
        GError* error = nullptr;
        reply->value = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(),
                                                   interface.c_str(), method.c_str(), args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error != nullptr) {
            reply->error = error->message;
            g_error_free(error);
        }
        return reply;
    }

  private:
    static constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

    void fail(std::string text) {
        std::lock_guard lock(mutex_);
        problem_ = std::move(text);
        changed_.notify_all();
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            self->items_.emplace_back(service != nullptr ? service : "");
            self->changed_.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        const std::string p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        if (p == "RegisteredStatusNotifierItems") {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->mutex_);
            for (const auto& item : self->items_) g_variant_builder_add(&list, "s", item.c_str());
            return g_variant_builder_end(&list);
        }
        return nullptr;
    }

    void serve(const std::string& bus_address) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node =
            connection_ != nullptr ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
        guint registration = 0, owner = 0;
        if (node != nullptr) {
            static const GDBusInterfaceVTable vtable = {
                &on_method, &on_property, nullptr, {nullptr}};
            registration = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                             node->interfaces[0], &vtable, this,
                                                             nullptr, &error);
        }
        if (registration != 0) {
            owner = g_bus_own_name_on_connection(
                connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) {
                    auto* self = static_cast<FakeWatcher*>(data);
                    std::lock_guard lock(self->mutex_);
                    self->owned_ = true;
                    self->changed_.notify_all();
                },
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<FakeWatcher*>(data)->fail(
                        "the watcher's name is taken or the bus is gone");
                },
                this, nullptr);
        } else {
            fail(std::string("the fake watcher cannot start: ") +
                 (error != nullptr ? error->message : "?"));
        }
        g_clear_error(&error);
        while (!stopping_) g_main_context_iteration(context_, TRUE);
        if (owner != 0) g_bus_unown_name(owner);
        if (registration != 0) g_dbus_connection_unregister_object(connection_, registration);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    bool stopping_ = false;  // touched on the serving thread only
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool owned_ = false;
    std::string problem_;
    std::vector<std::string> items_;
};

}  // namespace tolvarin::e2e_desktop
