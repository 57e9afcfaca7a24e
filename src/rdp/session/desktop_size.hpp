// What the user interface learns about a session's desktop outside its channels, and the
// scale of the window it is shown in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"

namespace tolvarin::rdp {

inline constexpr std::string_view DESKTOP_SIZE_EVENT = "rdp:desktop-size";
inline constexpr std::string_view SESSION_TARGET = "tolvarin_desktop_lib::rdp::session";

// {"id":..,"width":..,"height":..} written compactly, keys in this order.
[[nodiscard]] std::string desktop_size_payload(std::string_view id, std::uint16_t width,
                                               std::uint16_t height);

// Emits "rdp:desktop-size" to every page; a failure is the warning "failed to emit
// rdp:desktop-size, id: {}, err: {:#}" and is dropped. The error text is the shell's.
[[nodiscard]] bool emit_desktop_size(shell::App& app, std::string_view id, std::uint16_t width,
                                     std::uint16_t height, std::string* error = nullptr);
void emit_desktop_size_or_warn(shell::App& app, std::string_view id, std::uint16_t width,
                               std::uint16_t height);

// The scale factor of the monitor the window "main" is on; 1.0 without such a window or when
// the monitor cannot be found. Asks on the main thread and suspends until it answers; never
// fails.
[[nodiscard]] boost::asio::awaitable<double> main_window_scale_factor(shell::App& app);

// One side of the desktop in device pixels, for a session's start and its resizes alike:
// max(200, s * logical), capped at 8192, rounded half away from zero, saturated into 16 bits
// and made even.
[[nodiscard]] std::uint16_t physical_side(double scale_factor, std::uint16_t logical);
// The desktop scale in percent: the scale factor times 100, rounded, clamped to 100..=500.
[[nodiscard]] std::uint32_t scale_percent(double scale_factor);

}  // namespace tolvarin::rdp
