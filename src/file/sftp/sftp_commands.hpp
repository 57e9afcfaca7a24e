// The SFTP session commands: sftp_start and sftp_stop, and the remote twins of the listing,
// information, existence and rename commands. Sessions live in SftpManager's "sftp channel"
// map under the page's identifier.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::file::sftp {

void declare_commands(command::Registry& r);

}  // namespace tolvarin::file::sftp
