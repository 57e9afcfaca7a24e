// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "conn/ssh/route/command/connect_command.hpp"
#include "conn/ssh/route/command/reply_command.hpp"
#include "support/command_app.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    conn::ssh::declare_connect_commands(r);
    conn::ssh::auth::declare_reply_command(r);
    return r;
}

}  // namespace tolvarin::testing
