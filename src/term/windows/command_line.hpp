// The quoting of one argument for a Windows command line, the form the C run-time's argument
// parser undoes. Programs here get argv as it is; the quoting is kept for the command texts
// shown and compared with those of the Windows build.
#pragma once

#include <string>
#include <string_view>

namespace tolvarin::term::windows {

// An empty argument is a pair of double quotes; one without a space, tab or double quote is
// unchanged (backslashes and newlines included); any other is quoted, with each run of
// backslashes doubled before a double quote (which is then escaped) and before the closing
// quote. Never fails.
[[nodiscard]] std::string quote_command_line(std::string_view argument);

}  // namespace tolvarin::term::windows
