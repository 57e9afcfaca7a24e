// The commands these tests reach through the real dispatcher: those of the layers they test.
// The transfer tests also pass the close guard on their way through the exit path.
#include "conn/ssh/route/command/connect_command.hpp"
#include "file/local/local_commands.hpp"
#include "file/sftp/sftp_commands.hpp"
#include "file/sftp/transfer_commands.hpp"
#include "support/command_app.hpp"
#include "tray/close_guard.hpp"

namespace tolvarin::testing {

command::Registry bound_commands() {
    command::Registry r;
    tray::declare_commands(r);
    conn::ssh::declare_connect_commands(r);
    file::sftp::declare_commands(r);
    file::sftp::declare_transfer_commands(r);
    file::local::declare_commands(r);
    return r;
}

}  // namespace tolvarin::testing
