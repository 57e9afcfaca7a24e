// Where a command answers a soft map's refusal: the one conversion of a SoftMapError into the
// CommandError of the same code and text.
#pragma once

#include "command/command_error.hpp"
#include "registry/soft_map_error.hpp"

namespace tolvarin::registry {

[[nodiscard]] command::CommandError to_command_error(const SoftMapError& error);

}  // namespace tolvarin::registry
