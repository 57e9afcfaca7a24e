// The commands of the whole program, for the programs that link all of it (tolvarin_test_support).
#include "lib/commands.hpp"
#include "support/command_app.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    return lib::all_commands();
}

}  // namespace tolvarin::testing
