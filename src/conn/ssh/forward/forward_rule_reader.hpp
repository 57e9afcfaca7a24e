// How the page writes a forwarding rule, read as ssh_forward reads its arguments.
#pragma once

#include "command/request_reader.hpp"
#include "conn/ssh/forward/forward_rule.hpp"

namespace tolvarin::conn::ssh::forward {

// {"type":"Local"|"Remote","data":{"bindHost"?,"bindPort","host","port"}} or
// {"type":"Dynamic","data":{"bindHost"?,"bindPort"}}. An absent (or null) bindHost is
// "127.0.0.1" for Local and Dynamic and "localhost" for Remote, so nothing listens beyond
// loopback unless the page names the address. Errors: the request reader's texts.
[[nodiscard]] command::reader::Read<ForwardRule> read_forward_rule(
    const command::reader::StrictJson& value);

}  // namespace tolvarin::conn::ssh::forward
