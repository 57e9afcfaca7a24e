// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "rdp/mod/commands.hpp"
#include "rdp/mod/input_commands.hpp"
#include "support/command_app.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    rdp::declare_commands(r);
    rdp::declare_input_commands(r);
    return r;
}

}  // namespace tolvarin::testing
