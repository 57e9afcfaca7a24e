// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "rdp/commands/commands.hpp"
#include "rdp/commands/input_commands.hpp"
#include "support/command_app.hpp"
#include "util/store/store_commands.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    util::store::declare_commands(r);
    rdp::declare_commands(r);
    rdp::declare_input_commands(r);
    return r;
}

}  // namespace tolvarin::testing
