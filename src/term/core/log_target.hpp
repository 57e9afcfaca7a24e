// The log target of the terminal output core (pump, throttler, recorder, ready marker).
#pragma once

#include <string_view>

namespace tolvarin::term {

inline constexpr std::string_view kTermLogTarget = "tolvarin_desktop_lib::term";

}  // namespace tolvarin::term
