// The command line of a local command in the form that the Windows argument splitter
// (CommandLineToArgvW) reverses. Here a child gets its argv as it is, so nothing needs this
// text to start a process; it is kept as the reference form of what a command receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::exec::local {

// The program's full path in double quotes, then each argument after one space: an empty
// argument or one with a space or a tab is put in double quotes; each double quote gets a
// backslash; a run of backslashes directly before a double quote, or before the closing
// quote, is doubled. Pure.
[[nodiscard]] std::string quote_command_line(std::string_view program,
                                             const std::vector<std::string>& args);

}  // namespace tolvarin::exec::local
