// The one command-line form the process understands: `<program> pty --cwd DIR`, made for
// launches from outside the application (a file manager's "open terminal here" verb). Used on
// the process's own arguments and on those a second launch hands over.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvarin::open {

// `args` is the whole list, program path first. Returns DIR unchanged (no check of any kind;
// a trailing "." stays) when the list is exactly that form; nothing for any other list, help
// requests included. Prints nothing and never ends the process.
[[nodiscard]] std::optional<std::string> parse_command_line(const std::vector<std::string>& args);

}  // namespace tolvarin::open
