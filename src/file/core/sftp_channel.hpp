// SftpChannel: the registry entry of one open SFTP session, shared by the "sftp channel" map
// of SftpManager (file/sftp) and every command that is using the session at the moment.
// Thread safety: immutable after construction; the client session is itself thread-safe.
#pragma once

#include <memory>

#include "conn/ssh/engine/session.hpp"
#include "conn/ssh/route/connection.hpp"
#include "corvash/sftp/session.hpp"

namespace tolvarin::file {

class SftpChannel {
  public:
    // `connection` and `channel` may be null for a session that runs on another stream (the
    // tests' scripted server).
    explicit SftpChannel(std::shared_ptr<corvash::sftp::SftpSession> sftp,
                         std::shared_ptr<conn::SshConnection> connection = nullptr,
                         std::shared_ptr<conn::ssh::SshChannel> channel = nullptr);
    // Queues the client's close first, then lets the channel and the connection go, so the
    // server sees the end of the SFTP stream before the channel closes.
    ~SftpChannel();
    SftpChannel(const SftpChannel&) = delete;
    SftpChannel& operator=(const SftpChannel&) = delete;

    [[nodiscard]] corvash::sftp::SftpSession& sftp() const { return *sftp_; }
    [[nodiscard]] const std::shared_ptr<corvash::sftp::SftpSession>& session() const {
        return sftp_;
    }
    [[nodiscard]] const std::shared_ptr<conn::SshConnection>& connection() const {
        return connection_;
    }

  private:
    std::shared_ptr<corvash::sftp::SftpSession> sftp_;
    std::shared_ptr<conn::SshConnection> connection_;
    std::shared_ptr<conn::ssh::SshChannel> channel_;
};

}  // namespace tolvarin::file
