// SshManager: the one registry of every live SSH object that outlives the command that made
// it. Created once by the setup hook as managed state; lives until the process ends.
#pragma once

#include <memory>

#include "conn/ssh/auth/prompt.hpp"
#include "core/oneshot.hpp"
#include "registry/soft_map.hpp"

namespace tolvarin::term::ssh {
class SshTerminal;  // a terminal of ssh_start
}  // namespace tolvarin::term::ssh

namespace tolvarin::file {
class SftpChannel;  // a session of sftp_start
}  // namespace tolvarin::file

namespace tolvarin::conn {

class SshConnection;
struct ParkedSession;  // a connection with a session channel opened on it
class Forwarding;      // a forwarding of ssh_forward

using StopSender = core::OneShot<bool>::Sender;

struct SshManager {
    ConnectionLocks connections{"ssh connections"};
    ValueMap<std::shared_ptr<ParkedSession>> raw_channels{"raw channel"};
    ValueMap<std::shared_ptr<SshConnection>> pending_connections{"pending connection"};
    std::shared_ptr<SlotMap<term::ssh::SshTerminal>> ssh_channels =
        SlotMap<term::ssh::SshTerminal>::make("ssh channel");
    std::shared_ptr<SlotMap<file::SftpChannel>> sftp_channels =
        SlotMap<file::SftpChannel>::make("sftp channel");
    std::shared_ptr<SlotMap<Forwarding>> forwards = SlotMap<Forwarding>::make("ssh forward");
    ValueMap<StopSender> stoppers{"stopper"};
    // Shared with every prompt context, which outlives no connection attempt.
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>("waiters");
};

}  // namespace tolvarin::conn
