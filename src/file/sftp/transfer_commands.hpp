// sftp_upload, sftp_download and sftp_stop_transfer: whole-file copies between the local side
// and an open SFTP session, stoppable by the page's transfer identifier through SftpManager's
// "stopper" map.
#pragma once

#include "command/declaration.hpp"

namespace tolvarin::file::sftp {

void declare_transfer_commands(command::Registry& r);

}  // namespace tolvarin::file::sftp
