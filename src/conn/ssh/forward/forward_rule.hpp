// What ssh_forward is asked to set up: a local port to a host behind the server, a server
// port back to this machine, or a local SOCKS5 port. Read strictly from the page's forwarding
// argument (conn/ssh/forward/forward_rule_reader.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace tolvarin::conn::ssh::forward {

struct ForwardRule {
    enum class Kind { Local, Remote, Dynamic };
    Kind kind = Kind::Local;
    // Local, Dynamic: the address listened on here; Remote: on the server, as written.
    std::string bind_host;
    std::uint16_t bind_port = 0;
    // Local: the target as the server reaches it; Remote: the target on this machine.
    // Unused for Dynamic, where each SOCKS5 request names its own.
    std::string host;
    std::uint16_t port = 0;
};

}  // namespace tolvarin::conn::ssh::forward
