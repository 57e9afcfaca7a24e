#include "lib/commands.hpp"

#include "agent_host/requests/commands.hpp"
#include "conn/ssh/forward/forward_commands.hpp"
#include "conn/ssh/route/command/connect_command.hpp"
#include "conn/ssh/route/command/reply_command.hpp"
#include "conn/ws/ws_commands.hpp"
#include "exec/local/exec_local.hpp"
#include "exec/monitor/monitor_commands.hpp"
#include "exec/ssh/exec_ssh.hpp"
#include "file/local/local_commands.hpp"
#include "file/sftp/sftp_commands.hpp"
#include "file/sftp/transfer_commands.hpp"
#include "file/vek/vek_upload.hpp"
#include "open/commands.hpp"
#include "panel/island_window.hpp"
#include "rdp/commands/commands.hpp"
#include "rdp/commands/input_commands.hpp"
#include "term/local/local_terminal.hpp"
#include "term/ssh/ssh_terminal.hpp"
#include "tray/close_guard.hpp"
#include "util/font/font_commands.hpp"
#include "util/log/log_command.hpp"
#include "util/net/ping_command.hpp"
#include "util/proxy/proxy_commands.hpp"
#include "util/secret/secret_commands.hpp"
#include "util/store/store_commands.hpp"
#include "util/system/system_commands.hpp"
#include "util/update/update_commands.hpp"
#include "util/window/window_commands.hpp"
#include "util/zip/zip.hpp"

namespace tolvarin::lib {

command::Registry all_commands() {
    command::Registry r;
    tray::declare_commands(r);
    util::declare_log_command(r);
    util::declare_window_commands(r);
    panel::declare_commands(r);
    open::declare_commands(r);
    util::store::declare_commands(r);
    util::secret::declare_commands(r);
    util::proxy::declare_commands(r);
    util::system::declare_commands(r);
    conn::ssh::declare_connect_commands(r);
    conn::ssh::auth::declare_reply_command(r);
    conn::ssh::forward::declare_commands(r);
    conn::ws::declare_commands(r);
    util::net::declare_commands(r);
    term::ssh::declare_commands(r);
    term::local::declare_commands(r);
    exec::ssh::declare_commands(r);
    exec::local::declare_commands(r);
    file::sftp::declare_commands(r);
    file::sftp::declare_transfer_commands(r);
    file::local::declare_commands(r);
    util::font::declare_commands(r);
    exec::monitor::declare_commands(r);
    agent_host::declare_commands(r);
    util::zip::declare_commands(r);
    util::update::declare_commands(r);
    util::vek::declare_commands(r);
    rdp::declare_commands(r);
    rdp::declare_input_commands(r);
    return r;
}

}  // namespace tolvarin::lib
