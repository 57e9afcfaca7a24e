// The commands these tests reach through the real dispatcher: those of the layers they test.
// The runtime is driven through real commands: a local command run, a port probe, the page's
// log record.
#include "exec/local/exec_local.hpp"
#include "support/command_app.hpp"
#include "util/log/log_command.hpp"
#include "util/system/system_commands.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    util::declare_log_command(r);
    util::system::declare_commands(r);
    exec::local::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
