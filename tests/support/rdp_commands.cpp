// The commands that the tests of the RDP layer reach through the real dispatcher (the folders
// that link tolvarin_test_rdp_commands): the RDP commands and their input.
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
