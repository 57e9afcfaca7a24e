// The commands these tests reach through the real dispatcher: those of the layers they test.
// These tests bind their own bodies to the table's names: the program binds none of its own.
#include "support/command_app.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    return r;
}

}  // namespace tolvarin::testing
