// How the page writes the way to the target of a connection: adjacently tagged JSON, read as
// ssh_connect reads its arguments; the errors are the request reader's texts. Content checks
// (empty host, port 0, too many hops) belong to the connect command, not to the reader.
#pragma once

#include "command/request_reader.hpp"
#include "conn/ssh/transport/transport_config.hpp"

namespace tolvarin::conn::ssh::transport {

[[nodiscard]] command::reader::Read<TransportConfig> read_transport_config(
    const core::StrictJson& value);
[[nodiscard]] command::reader::Read<JumpTarget> read_jump_target(const core::StrictJson& value);

}  // namespace tolvarin::conn::ssh::transport
