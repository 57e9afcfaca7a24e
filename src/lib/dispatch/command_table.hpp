// The name of every command that the page may call. No other name is answered; at start-up
// every name must have a declaration and every declaration a name (lib/dispatch/dispatcher.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "command/command_row.hpp"

namespace tolvarin::lib {

using command::ArgKind;
using command::ArgShape;
using command::CommandMode;
using command::CommandShape;

// Every command name, in a fixed order (87 names).
[[nodiscard]] std::span<const std::string_view> command_names();
// The index in command_names() of the name equal to `name` byte for byte. Only whole names
// match.
[[nodiscard]] std::optional<std::size_t> find_command(std::string_view name);

}  // namespace tolvarin::lib
