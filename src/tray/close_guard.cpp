#include "tray/close_guard.hpp"

#include "core/log.hpp"

namespace tolvarin::tray {
namespace {

constexpr std::string_view kTrayTarget = "tolvarin_desktop_lib::tray";
constexpr std::string_view kRootTarget = "tolvarin_desktop_lib";

// Read and written on the main thread only (commands at once, run and window events).
bool g_exit_confirmed = false;
bool g_has_blocking = false;

command::CommandResult app_set_blocking_state_command(command::CommandCall& /*call*/,
                                                      bool has_blocking) {
    g_has_blocking = has_blocking;
    if (has_blocking) g_exit_confirmed = false;  // new blocking work voids a confirmation
    return shell::OrderedJson(nullptr);
}

command::CommandResult app_confirm_exit_command(command::CommandCall& /*call*/) {
    g_exit_confirmed = true;
    return shell::OrderedJson(nullptr);
}

}  // namespace

void declare_commands(command::Registry& r) {
    r.add(command::at_once("app_set_blocking_state", command::unlogged(kTrayTarget),
                           &app_set_blocking_state_command, command::value<bool>("hasBlocking")));
    r.add(command::at_once("app_confirm_exit", command::unlogged(kTrayTarget),
                           &app_confirm_exit_command));
}

void reset_close_guard_for_testing() {
    g_exit_confirmed = false;
    g_has_blocking = false;
}

bool probe_renderer_alive(shell::App& app) {
    auto main = app.window("main");
    if (!main) return true;
    if (main->probe_renderer(kRendererProbeBound)) return true;
    TLOG_WARN(kTrayTarget, "[CloseGuard] probe: renderer does not answer, treating it as dead");
    return false;
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::ExitRequested) return;
    if (g_exit_confirmed) return;
    if (!probe_renderer_alive(app)) {
        TLOG_WARN(kTrayTarget, "[CloseGuard] ExitRequested: renderer dead, allowing exit");
        return;
    }
    if (!g_has_blocking) return;
    auto main = app.window("main");
    if (!main) {
        TLOG_WARN(kTrayTarget, "[CloseGuard] ExitRequested: main window not found, allowing exit");
        return;
    }
    if (event.prevent_exit) event.prevent_exit->store(true);
    main->unminimize();
    main->show();
    main->set_focus();
    app.emit("app-quit-requested", shell::OrderedJson(nullptr));
}

shell::WindowEventHandler close_requested_handler(shell::App& app) {
    return [&app](shell::Window& /*window*/, const shell::WindowEvent& event) {
        switch (event.kind) {
            case shell::WindowEventKind::CloseRequested:
                if (!probe_renderer_alive(app)) {
                    TLOG_WARN(kRootTarget,
                              "[CloseGuard] CloseRequested: renderer dead, exiting app");
                    app.request_exit(0);
                    break;
                }
                // Closing the main window ends the application, so the close is an exit
                // request that the guard decides while the window still exists to ask from.
                if (event.prevent_close) event.prevent_close->store(true);
                app.request_exit(0);
                break;
            case shell::WindowEventKind::Destroyed:
                // The agent host's approval capture is switched off here once it exists.
                break;
            default:
                break;
        }
    };
}

}  // namespace tolvarin::tray
