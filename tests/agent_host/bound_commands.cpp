// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "agent_host/requests/commands.hpp"
#include "support/command_app.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    agent_host::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
