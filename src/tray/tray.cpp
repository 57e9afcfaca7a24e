// The tray's behaviour: its menu entries and what they do. The bus item itself lives in
// shell/gtk/status_notifier.
#include "tray/tray.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "tray/close_guard.hpp"

namespace tolvarin::tray {
namespace {

constexpr std::string_view kMenuTarget = "tolvarin_desktop_lib::tray::menu";

}  // namespace

struct TrayIcon::Impl {
    std::unique_ptr<shell::gtk::StatusNotifier> item;
};

std::string quit_text(std::string_view product_name) {
    return fmt::format("退出 {}", product_name);
}

void show_main_window(shell::App& app) {
    auto main = app.window("main");
    if (!main) return;
    main->unminimize();
    main->show();
    main->set_focus();
}

void request_quit(shell::App& app) {
    TLOG_INFO(kMenuTarget, "[CloseGuard][Tray] request_quit called, emitting app-quit-requested");
    if (!probe_renderer_alive(app)) {
        TLOG_WARN(kMenuTarget, "[CloseGuard][Tray] renderer dead, exiting directly");
        app.request_exit(0);
        return;
    }
    auto main = app.window("main");
    if (!main) {
        // Nobody could be asked: quitting is what the user chose.
        TLOG_WARN(kMenuTarget, "[CloseGuard][Tray] request_quit: main window not found!");
        app.request_exit(0);
        return;
    }
    app.emit("app-quit-requested", shell::OrderedJson(nullptr));
    main->unminimize();
    main->show();
    main->set_focus();
    TLOG_INFO(kMenuTarget, "[CloseGuard][Tray] request_quit: emit + show completed");
}

void on_menu_event(shell::App& app, std::string_view id) {
    TLOG_INFO(kMenuTarget, "[CloseGuard][Tray] menu event: id={}", id);
    if (id == kShowWindowId) {
        show_main_window(app);
    } else if (id == kQuitId) {
        request_quit(app);
    }
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;
const std::string& TrayIcon::bus_name() const {
    return impl_->item->bus_name();
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(std::string product_name,
                                                                       Handlers handlers) {
    shell::gtk::StatusNotifierConfig config;
    config.menu = {{std::string(kShowWindowId), std::string(kShowWindowText)},
                   {std::string(kQuitId), quit_text(product_name)}};
    config.title = std::move(product_name);
    config.activate = std::move(handlers.activate);
    config.menu_chosen = std::move(handlers.menu);
    auto item = shell::gtk::StatusNotifier::create(std::move(config));
    if (!item) return std::unexpected(item.error());
    auto impl = std::make_unique<Impl>();
    impl->item = std::move(*item);
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

std::expected<std::shared_ptr<TrayIcon>, std::string> build_tray(shell::App& app,
                                                                 std::string product_name) {
    TrayIcon::Handlers handlers;
    handlers.activate = [&app] { show_main_window(app); };
    handlers.menu = [&app](std::string_view id) { on_menu_event(app, id); };
    auto icon = TrayIcon::create(std::move(product_name), std::move(handlers));
    if (!icon) return std::unexpected(icon.error());
    return std::shared_ptr<TrayIcon>(std::move(*icon));
}

}  // namespace tolvarin::tray
