// Local command execution: `exec_local` and `exec_agent_cli` run one command text on this
// machine outside any terminal, with a time limit, and stream what it writes (standard output
// and standard error on one pipe, in write order) to the caller's channel; the answer is the
// exit code. `resolve_agent_cli_environment` answers the user's login search path in the form
// of `exec_agent_cli`'s environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "command/declaration.hpp"
#include "shell/shell.hpp"
#include "term/windows/user_environment.hpp"

namespace tolvarin::exec::local {

void declare_commands(command::Registry& r);

// The answer of resolve_agent_cli_environment from the user's environment pairs: {"PATH": v}
// for the first pair whose name is "path" in any ASCII letter case, when its value is not
// empty; otherwise an empty object. Pure.
[[nodiscard]] shell::OrderedJson agent_cli_environment(const term::windows::EnvPairs& pairs);

}  // namespace tolvarin::exec::local
