// The agent-host endpoint: a Unix stream socket in the private runtime directory (standing in
// for the per-process named pipe) through which tools in our local terminals report usage and
// events and ask the user to approve actions.
//
// start() sets the process-wide record (terminal_table.hpp) and spawns the request sweeper
// and the accept loop on the runtime. Each connection is its own task: one request frame
// (frame.hpp), the terminal check against the table, validation, then dispatch by kind; an
// action request stays open until its decision, which is written as the response.
//
// Safety beyond a named pipe's defaults: a peer whose uid is not ours is closed unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_host/local_ipc/frame.hpp"
#include "agent_host/local_ipc/terminal_table.hpp"
#include "agent_host/requests/error.hpp"
#include "agent_host/requests/routes.hpp"
#include "shell/shell.hpp"

namespace tolvarin::agent_host {

// Connections served at once (the named pipe's instance limit); later clients wait in the
// listen backlog.
inline constexpr std::size_t kMaxConnections = 255;

// Starts the endpoint once per process; "agent host endpoint already started" on a second
// call (nothing more is spawned). `app` must live until the process ends. The socket is made
// by the accept loop after this returns: a failure there is logged, and terminals still get
// the variables.
[[nodiscard]] std::expected<void, ChainError> start_endpoint(
    shell::App& app, std::shared_ptr<AgentHostRoutes> routes);

// A local terminal that registered has ended: its table entry goes, then its pending requests
// are cancelled with "terminal_closed" (each with its "agent-host-cancelled" event).
void terminal_closed(AgentHostRoutes& routes, const AgentHostTerminal& terminal, shell::App& app);

// The event payload of a frame: "type", "providerId", "instanceId", "sessionId", then
// "requestId", "routeId", "expiresAt" when present, then "payload".
[[nodiscard]] shell::OrderedJson event_payload(const AgentHostEnvelope& envelope);

// Serves one connected client to its end; public for tests that hand it one end of a socket
// pair. Errors are the connection's rejection reason (logged by the caller).
[[nodiscard]] boost::asio::awaitable<std::expected<void, ChainError>> agent_host_connection(
    LocalSocket& socket, shell::App& app, std::shared_ptr<AgentHostRoutes> routes,
    std::shared_ptr<TerminalTable> table);

}  // namespace tolvarin::agent_host
