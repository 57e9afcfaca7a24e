// The commands that the tests of the RDP layer reach through the real dispatcher (the folders
// that link tolvarin_test_rdp_commands): the RDP commands and their input.
#include "rdp/commands/commands.hpp"
#include "rdp/commands/input_commands.hpp"
#include "support/command_app.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    rdp::declare_commands(r);
    rdp::declare_input_commands(r);
    return r;
}

}  // namespace tolvarin::testing
