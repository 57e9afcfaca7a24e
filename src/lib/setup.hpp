// The setup hook: the one place where the running application is prepared, on the main
// thread, once the main window exists and before any command is answered; and the page-load
// handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tolvarin::lib {

// Runs the preparation steps in their fixed order. A failing step logs its record and ends
// the setup with its error text; the caller turns that into the fatal "Failed to setup app"
// stop.
[[nodiscard]] std::expected<void, std::string> setup_hook(shell::App& app);

// What run_app installs as the shell's setup hook: setup_hook, and a panic when it fails.
void run_setup_or_panic(shell::App& app);

// Called for every page-load event of every web view, on the main thread.
void on_page_load(shell::Window& window, std::string_view url, shell::PageLoadEvent event);

}  // namespace tolvarin::lib
