// Durations in the short debug form that records and error texts use.
#pragma once

#include <chrono>
#include <string>

namespace tolvarin::rdp {

// "30s", "1.5s", "250ms", "15µs", "7ns".
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace tolvarin::rdp
