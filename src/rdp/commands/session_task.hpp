// The session task: one RDP session from the arguments of rdp_start to its end. rdp_start
// awaits it inside its own call, so the call settles only when the session has ended.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "command/command_error.hpp"
#include "rdp/commands/manager.hpp"
#include "rdp/commands/start_request.hpp"
#include "shell/shell.hpp"

namespace tolvarin::rdp {

inline constexpr std::string_view RDP_TARGET = "tolvarin_desktop_lib::rdp";

// Bounds of the clean-up, so that a wedged I/O actor or transfer clean-up cannot hold the
// registry (and with it every RDP command) for ever.
inline constexpr std::chrono::seconds IO_ACTOR_STOP_LIMIT{5};
inline constexpr std::chrono::seconds TRANSFER_CLEANUP_LIMIT{10};

// Checks the host, works out the physical size, resolves the route, connects under the
// request's limit, registers the session, announces its size, runs it, then tears down and
// cleans up under the registry's exclusive lock. The application outlives the task.
[[nodiscard]] boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_session_task(
    shell::App& app, std::shared_ptr<RdpManager> manager, RdpStartRequest request);

}  // namespace tolvarin::rdp
