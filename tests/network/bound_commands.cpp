// The commands these tests reach through the real dispatcher: those of the layers they test.
#include "conn/ssh/forward/forward_commands.hpp"
#include "conn/ssh/route/command/connect_command.hpp"
#include "conn/ws/ws_commands.hpp"
#include "support/command_app.hpp"
#include "util/net/ping_command.hpp"
#include "util/store/store_commands.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    util::store::declare_commands(r);
    conn::ssh::declare_connect_commands(r);
    conn::ssh::forward::declare_commands(r);
    conn::ws::declare_commands(r);
    util::net::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
