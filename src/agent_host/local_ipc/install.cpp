#include "agent_host/local_ipc/install.hpp"

#include <typeinfo>

#include <fmt/format.h>

#include "agent_host/local_ipc/endpoint.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace tolvarin::agent_host {
namespace {

// The record keeps the setup step's target, where it was written before the area owned it.
constexpr std::string_view kTarget = "tolvarin_desktop_lib";

// The registry as the page-load handler reaches it: that handler is made before the
// application and gets no handle of it. Empty until install() has registered one.
std::weak_ptr<AgentHostRoutes>& installed_routes() {
    static std::weak_ptr<AgentHostRoutes> routes;
    return routes;
}

// The main window's destruction switches approval capture off, so no request waits for a
// window that is gone.
shell::WindowEventHandler main_window_handler(std::shared_ptr<AgentHostRoutes> routes) {
    return [routes = std::move(routes)](shell::Window&, const shell::WindowEvent& e) {
        if (e.kind == shell::WindowEventKind::Destroyed) {
            (void)routes->set_approval_capture_enabled(false);
        }
    };
}

}  // namespace

void install(shell::App& app) {
    // The registry is shared with the endpoint's tasks before it becomes managed state.
    auto routes = std::make_shared<AgentHostRoutes>();
    if (auto started = start_endpoint(app, routes); !started) {
        TLOG_WARN(kTarget, "agent host local IPC unavailable: {}", started.error().text());
    }
    if (!app.state().manage(routes)) {
        panic(fmt::format("managed state registered twice: {}", typeid(AgentHostRoutes).name()));
    }
    installed_routes() = routes;
    if (auto main = app.window("main")) main->on_window_event(main_window_handler(routes));
}

void on_page_load(const shell::Window& window, shell::PageLoadEvent event) {
    if (window.label() == "main" && event == shell::PageLoadEvent::Started) {
        if (auto routes = installed_routes().lock()) {
            (void)routes->set_approval_capture_enabled(false);
        }
    }
}

}  // namespace tolvarin::agent_host
