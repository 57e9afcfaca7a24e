// The page's commands on its own window: window_show, window_theme_set, window_snap_overlay.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::util {

void declare_window_commands(command::Registry& r);

}  // namespace tolvarin::util
