// Every command that the page may call, as data: each name with how it runs, its arguments in
// parameter order, which records it logs and under which log target. No other name is
// answered; the dispatcher checks every declared body against its row.
#pragma once

#include <span>
#include <string_view>

#include "command/command_row.hpp"

namespace tolvarin::lib {

using command::ArgKind;
using command::ArgSpec;
using command::CommandMode;
using command::CommandSpec;

// Every command, in a fixed order (87 rows).
[[nodiscard]] std::span<const CommandSpec> command_table();
// The row whose name equals `name` byte for byte, or null. Only whole names match.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace tolvarin::lib
