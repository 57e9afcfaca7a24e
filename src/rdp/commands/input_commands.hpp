// The input commands: rdp_keyboard_input (one key down or up), rdp_mouse_input (a batch of
// pointer moves, button changes and wheel turns) and rdp_inputs_release (let go of everything
// held). Each turns its arguments into input operations, queues them for the session and
// answers null once they are queued; the loop applies them later.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "command/declaration.hpp"
#include "core/strict_json.hpp"
#include "rdp/session/input.hpp"

namespace tolvarin::rdp {

// One `inputs` array of rdp_mouse_input: {"event": name, "data": {fields}} (or [name, fields])
// per entry, keys in any order, other keys ignored, a repeated key refused.
[[nodiscard]] std::expected<std::vector<session::MouseInput>, std::string> read_mouse_inputs(
    const core::StrictJson& value);
[[nodiscard]] std::expected<session::MouseInput, std::string> read_mouse_input(
    const core::StrictJson& value);

void declare_input_commands(command::Registry& registry);

}  // namespace tolvarin::rdp
