#include "lib/setup.hpp"

#include <fmt/format.h>

#include "agent_host/local_ipc/install.hpp"
#include "conn/ssh/config/cache.hpp"
#include "conn/ssh/route/ssh_manager.hpp"
#include "conn/ws/ws_manager.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "exec/monitor/monitor_registry.hpp"
#include "file/sftp/sftp_manager.hpp"
#include "panel/island_window.hpp"
#include "platform/webview_version.hpp"
#include "plug/deep_link.hpp"
#include "rdp/commands/manager.hpp"
#include "term/local/local_terminal.hpp"
#include "term/ssh/ssh_terminal.hpp"
#include "tray/close_guard.hpp"
#include "tray/tray.hpp"
#include "util/store/store.hpp"
#include "util/update/update_commands.hpp"

namespace tolvarin::lib {
namespace {

constexpr std::string_view kTarget = "tolvarin_desktop_lib";
constexpr std::string_view kPlugTarget = "tolvarin_desktop_lib::plug";
// The URL schemes the desktop hands to this program.
constexpr std::string_view kDeepLinkSchemes[] = {"tolvarin"};

template <class T>
void manage(shell::App& app, std::shared_ptr<T> value) {
    if (!app.state().manage(std::move(value))) {
        panic(fmt::format("managed state registered twice: {}", typeid(T).name()));
    }
}

}  // namespace

std::expected<void, std::string> setup_hook(shell::App& app) {
    // Logging first, so that everything after it is recorded; then the banner and the panic
    // hook, which needs the log directory for its marker.
    const auto log_dir = log::init_logging();
    log::log_start_banner(TOLVARIN_VERSION, platform::webview_version());
    core::install_panic_hook(log_dir / ".panic_marker");

    // The desktop's URL scheme registration, rewritten at every start so that a moved
    // executable is still the one that opens links.
    for (std::string_view scheme : kDeepLinkSchemes) {
        if (auto r = plug::register_scheme(scheme); !r) {
            TLOG_ERROR(kPlugTarget, "register deep_link failed: {}", r.error());
            return std::unexpected(r.error());
        }
    }

    // The settings store, which later state (secrets, proxy settings) reads.
    auto store_path = util::store::resolve_store_path();
    if (!store_path) {
        TLOG_ERROR(kTarget, "setup: resolve_store_path failed: {}", store_path.error().to_string());
        return std::unexpected(store_path.error().to_string());
    }
    auto store = util::store::Store::open(*store_path);
    if (!store) {
        TLOG_ERROR(kTarget, "setup: new store failed: {}", store.error().to_string());
        return std::unexpected(store.error().to_string());
    }
    (*store)->set_change_listener(util::store::change_event_emitter(app, (*store)->path()));
    manage(app, *store);

    // The registry of SSH connections, which every SSH command finds as managed state, and
    // the registries of the terminals and the SFTP sessions on them.
    manage(app, std::make_shared<conn::SshManager>());
    manage(app, std::make_shared<term::ssh::SshTerminalManager>());
    manage(app, std::make_shared<file::sftp::SftpManager>());
    // The registry of running monitors, after the store and the SSH registries.
    manage(app, std::make_shared<exec::monitor::MonitorManager>());
    // The registry of local terminals (the agent host's routes come right after it).
    manage(app, std::make_shared<term::local::PtyManager>());
    // The agent host's request registry and endpoint.
    agent_host::install(app);
    // The SSH configuration is read in the background, so the first connection need not wait.
    conn::ssh::config::preload_ssh_config();
    // The close guard decides whether closing the main window may end the process.
    if (auto main = app.window("main")) main->on_window_event(tray::close_requested_handler(app));
    // The pending-update slot, with the updater configuration built into this executable.
    manage(app, std::make_shared<util::update::PendingUpdateSlot>(util::update::build_config()));
    // The page's WebSocket connections, seventh, right after the pending-update slot.
    manage(app, std::make_shared<conn::ws::WsManager>());
    // The registry of live RDP sessions, eighth.
    manage(app, std::make_shared<rdp::RdpManager>());
    // The tray icon, kept for the life of the process.
    auto tray_icon = tray::build_tray(app, "Tolvarin");
    if (!tray_icon) return std::unexpected(tray_icon.error());
    manage(app, *tray_icon);
    // Last, the dynamic island's controller: its state, the page's island events and the main
    // window's handler that lets the island follow it.
    panel::install_island_controller(app);
    return {};
}

void run_setup_or_panic(shell::App& app) {
    auto r = setup_hook(app);
    if (!r) {
        panic(
            fmt::format("Failed to setup app: error encountered during setup hook: {}", r.error()));
    }
}

void on_page_load(shell::Window& window, std::string_view url, shell::PageLoadEvent event) {
    agent_host::on_page_load(window, event);
    if (window.label() == "dynamic-island") {
        TLOG_INFO(kTarget, "[dynamic-island] page load {}: {}",
                  event == shell::PageLoadEvent::Started ? "Started" : "Finished", url);
    }
}

}  // namespace tolvarin::lib
