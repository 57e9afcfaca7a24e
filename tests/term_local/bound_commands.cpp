// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "support/command_app.hpp"
#include "term/local/local_terminal.hpp"
#include "util/store/store_commands.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    util::store::declare_commands(r);
    term::local::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
