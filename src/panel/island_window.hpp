// The dynamic-island panel window: the controller that the setup hook installs (managed state,
// the page's two island events, the main window's handler), the page's payloads, and the
// command that builds the window in the main window's web context.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/declaration.hpp"
#include "shell/shell.hpp"

namespace tolvarin::panel {

inline constexpr std::string_view kInitEvent = "tolvarin-dynamic-island-windows-init";
inline constexpr std::string_view kResizeEvent = "tolvarin-dynamic-island-resize";

// Payload of the init event. Also accepted as an array of the values in this order.
struct FrameRequest {
    std::optional<std::string> request_id;
    bool reset = false;
};
// Payload of the resize event. Also accepted as an array of the values in this order.
struct DynamicIslandResizePayload {
    bool expanded = false;
    double height = 0;
    std::optional<double> width;
    std::optional<double> surface_width;
    std::optional<std::string> request_id;
};

// Both refuse text that is not JSON of the payload's shape, and any key given twice; other
// keys are ignored. The error says what was wrong.
[[nodiscard]] std::expected<FrameRequest, std::string> parse_frame_request(
    std::string_view json_text);
[[nodiscard]] std::expected<DynamicIslandResizePayload, std::string> parse_resize_payload(
    std::string_view json_text);

// The script that reports the island page's errors, failed loads and unhandled rejections to
// the log through the `log` command.
[[nodiscard]] std::string_view island_error_script();

// Registers DynamicIslandState, listens for the two island events and attaches the main
// window's handler. Once, from the setup hook, on the main thread.
void install_island_controller(shell::App& app);

// ensure_windows_dynamic_island and prepare_windows_dynamic_island_frame.
void declare_commands(command::Registry& r);

}  // namespace tolvarin::panel
