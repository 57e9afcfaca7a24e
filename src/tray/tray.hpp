// The tray icon: one StatusNotifierItem on the session bus for the life of the process, with
// the product's name as title and tooltip, a left click (activation) that brings the main
// window back, and a two-entry menu: show the window, quit.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tolvarin::tray {

// Menu entries: ids and texts.
inline constexpr std::string_view kShowWindowId = "show_window";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kShowWindowText = "显示窗口";
[[nodiscard]] std::string quit_text(std::string_view product_name);

// Unminimizes, shows and focuses "main"; nothing when it is gone.
void show_main_window(shell::App& app);
// The tray's quit: a dead renderer exits at once; otherwise the page is asked with
// "app-quit-requested" and the main window brought forward. Without a main window the
// application exits, so that the tray's quit still works when the window is gone.
void request_quit(shell::App& app);
// A menu selection by entry id.
void on_menu_event(shell::App& app, std::string_view id);

// The item on the bus. Its handlers run on the main thread (the default GLib main context).
class TrayIcon {
  public:
    struct Handlers {
        std::function<void()> activate;              // left click
        std::function<void(std::string_view)> menu;  // menu entry chosen, by id
    };
    // Exports the item and its menu and asks the desktop's tray host to show it. A desktop
    // without a session bus or without a tray host still gives an icon (a warning is logged):
    // a tray that appears later finds the item by its name.
    [[nodiscard]] static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
        std::string product_name, Handlers handlers);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // The bus name the item owns (empty without a session bus).
    [[nodiscard]] const std::string& bus_name() const;

    struct Impl;

  private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Builds the icon for `app` with the handlers above. The setup hook keeps it as managed state.
[[nodiscard]] std::expected<std::shared_ptr<TrayIcon>, std::string> build_tray(
    shell::App& app, std::string product_name);

}  // namespace tolvarin::tray
