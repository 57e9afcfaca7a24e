// What ssh_forward is asked to set up: a local port to a host behind the server, a server
// port back to this machine, or a local SOCKS5 port. Read strictly from the page's `spec`.
#pragma once

#include <cstdint>
#include <string>

#include "command/request_reader.hpp"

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

// {"type":"Local"|"Remote","data":{"bindHost"?,"bindPort","host","port"}} or
// {"type":"Dynamic","data":{"bindHost"?,"bindPort"}}. An absent (or null) bindHost is
// "127.0.0.1" for Local and Dynamic and "localhost" for Remote, so nothing listens beyond
// loopback unless the page names the address. Errors: the request reader's texts.
[[nodiscard]] command::reader::Read<ForwardRule> read_forward_rule(
    const command::reader::StrictJson& value);

}  // namespace tolvarin::conn::ssh::forward
