// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "exec/local/exec_local.hpp"
#include "exec/monitor/monitor_commands.hpp"
#include "exec/ssh/exec_ssh.hpp"
#include "support/command_app.hpp"
#include "term/ssh/ssh_terminal.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    term::ssh::declare_commands(r);
    exec::ssh::declare_commands(r);
    exec::local::declare_commands(r);
    exec::monitor::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
