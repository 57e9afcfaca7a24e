// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "support/command_app.hpp"
#include "tray/close_guard.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    tray::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
