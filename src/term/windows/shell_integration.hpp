// The PowerShell integration script: it makes PowerShell report its prompts, command starts and
// ends, its directory and its input line to the terminal view in escape sequences written into
// its output. It is passed to PowerShell encoded, so that it runs at start-up and PowerShell
// then stays interactive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::term::windows {

// The script (ASCII, lines ended by CR LF, no byte-order mark).
[[nodiscard]] std::string_view integration_script();

// "-NoExit", "-EncodedCommand", base64 of the script as UTF-16 little-endian bytes.
[[nodiscard]] std::vector<std::string> powershell_arguments();

}  // namespace tolvarin::term::windows
