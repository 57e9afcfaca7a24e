// SshManager: the registry of the SSH connections and what the connection side keeps between
// commands (parked sessions, pending connections, forwardings, prompt waiters). The terminals
// and the SFTP sessions on these connections are their areas' own (term/ssh, file/sftp).
// Created once by the setup hook as managed state; lives until the process ends.
#pragma once

#include <memory>

#include "conn/ssh/auth/prompt.hpp"
#include "registry/soft_map.hpp"

namespace tolvarin::conn {

class SshConnection;
struct ParkedSession;  // a connection with a session channel opened on it
class Forwarding;      // a forwarding of ssh_forward

struct SshManager {
    registry::ConnectionLocks connections{"ssh connections"};
    registry::ValueMap<std::shared_ptr<ParkedSession>> raw_channels{"raw channel"};
    registry::ValueMap<std::shared_ptr<SshConnection>> pending_connections{"pending connection"};
    std::shared_ptr<registry::SlotMap<Forwarding>> forwards =
        registry::SlotMap<Forwarding>::make("ssh forward");
    // Shared with every prompt context, which outlives no connection attempt.
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>("waiters");
};

}  // namespace tolvarin::conn
