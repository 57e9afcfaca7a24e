// Opening an SFTP session on an SSH session channel: the subsystem request, the client on the
// channel's data socket, and the registry entry.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "conn/ssh/route/acquire.hpp"
#include "file/sftp/sftp_manager.hpp"

namespace tolvarin::file::sftp {

// sftp_start's work after its entry record: acquire the channel through `manager`, reserve
// `id` in `sessions`, request "sftp" (its reply within 10 seconds), start the client and fill
// the slot.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> start_session(
    std::shared_ptr<conn::SshManager> manager, std::shared_ptr<SftpManager> sessions,
    std::string id, conn::ssh::LoginParams login);

// Forwards the SFTP client's log records to the process log (once per process).
void install_client_log();

}  // namespace tolvarin::file::sftp
