// The ready marker: the first message of a terminal session on its channel, sent once its
// source runs and before any output. It tells the page that the session is live and carries
// the 64-bit FNV-1a hash of the session's key (the terminal id):
//   ESC "]1337;TolvReady=" <16 lower-case hex digits> BEL
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "shell/shell.hpp"

namespace tolvarin::term {

// FNV-1a, 64-bit, over the bytes of `key` (offset basis 0xcbf29ce484222325, prime
// 0x100000001b3).
[[nodiscard]] std::uint64_t fnv1a64(std::string_view key);

// The marker's bytes for `key`.
[[nodiscard]] std::string ready_marker(std::string_view key);

// Sends the marker as one raw-bytes message. A failed send is internal-error
// "send ready marker: <cause>"; the caller logs it and goes on.
[[nodiscard]] std::expected<void, command::CommandError> send_ready_marker(
    const shell::Channel& channel, std::string_view key);

// The cause of a failed channel send: the page that owns the channel is gone.
inline constexpr std::string_view kChannelGone = "the channel's web view is gone";

}  // namespace tolvarin::term
