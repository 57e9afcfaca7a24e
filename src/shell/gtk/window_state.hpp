// The window-state facility: records every window's size, position and maximised state and
// saves them when the application exits, to ".window-state.json" in the product's
// configuration folder ($XDG_CONFIG_HOME/<identifier>/). Nothing is applied to a window when it
// is created; a saved state reaches a window only through restore_window_state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shell/gtk/gtk_window.hpp"

namespace tolvarin::shell::gtk {

class GtkApp;

// Starts recording in `app` (the plugin's initialisation).
void install_window_state(GtkApp& app);

// The file the states are saved to for the application `identifier`.
[[nodiscard]] std::filesystem::path window_state_file(const std::string& identifier);

// Moves and sizes `window` as saved at an earlier exit. Fails when nothing was saved for its
// label or the file cannot be read. Main thread.
[[nodiscard]] std::expected<void, std::string> restore_window_state(GtkApp& app, WebWindow& window);

}  // namespace tolvarin::shell::gtk
