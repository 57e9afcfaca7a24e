// How the page writes an authentication method and the user's answer to a prompt: adjacently
// tagged JSON ({"type": name, "data": content}, or [name, content]), read as ssh_connect and
// ssh_reply read their arguments; the errors are the request reader's texts.
#pragma once

#include "command/request_reader.hpp"
#include "conn/ssh/auth/auth_method.hpp"

namespace tolvarin::conn::ssh::auth {

[[nodiscard]] command::reader::Read<AuthMethod> read_auth_method(const core::StrictJson& value);
[[nodiscard]] command::reader::Read<HostKeyAction> read_host_key_action(
    const core::StrictJson& value);
[[nodiscard]] command::reader::Read<AuthResponse> read_auth_response(const core::StrictJson& value);

}  // namespace tolvarin::conn::ssh::auth
