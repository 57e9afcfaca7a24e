// The process-wide pending open path: the directory a launch asked to open a terminal in,
// written at start-up (and by a validated second launch) and taken once by the page.
#pragma once

#include <optional>
#include <string>

namespace tolvarin::open {

// Stores `path` unchanged, replacing what was pending.
void set_pending_open_path(std::string path);
// Takes the pending path; later calls give nothing until a new one is set.
[[nodiscard]] std::optional<std::string> take_pending_open_path();

}  // namespace tolvarin::open
