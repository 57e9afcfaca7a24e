// SftpChannel: release order of the session's parts.
#include "file/core/sftp_channel.hpp"

namespace tolvarin::file {

SftpChannel::SftpChannel(std::shared_ptr<corvash::sftp::SftpSession> sftp,
                         std::shared_ptr<conn::SshConnection> connection,
                         std::shared_ptr<conn::ssh::SshChannel> channel)
    : sftp_(std::move(sftp)), connection_(std::move(connection)), channel_(std::move(channel)) {}

SftpChannel::~SftpChannel() {
    sftp_.reset();
    channel_.reset();
    connection_.reset();
}

}  // namespace tolvarin::file
