// What a local terminal gets from the agent host: its identity in the endpoint's table (and
// the four variables that carry it), its own notification socket with the reader behind it,
// and the forwarder that puts each notification frame on the terminal's channel. Everything
// here is undone when the session ends, and on every failure after it was set up.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent_host/local_ipc/terminal_table.hpp"
#include "agent_host/requests/routes.hpp"
#include "core/oneshot.hpp"
#include "shell/shell.hpp"
#include "term/agent_notify/notify_pipe.hpp"

namespace tolvarin::term::local {

inline constexpr std::string_view kEnvNotifyPipe = "TOLVARIN_AGENT_NOTIFY_PIPE";

// Sends every queued frame unchanged as one raw message on `ch` until the queue ends; a failed
// send is logged ("pty `<id>` agent notification channel send failed: ...") and closes the
// queue, so the reader ends too.
[[nodiscard]] boost::asio::awaitable<void> forward_notifications(
    std::string id, std::shared_ptr<agent_notify::FrameQueue> frames, shell::Channel ch);

// Thread rule: one session's coroutine owns it; the tasks it starts share only the queue.
class AgentAccess {
  public:
    AgentAccess(shell::App& app, std::string id) : app_(&app), id_(std::move(id)) {}
    AgentAccess(const AgentAccess&) = delete;
    AgentAccess& operator=(const AgentAccess&) = delete;
    // Releases whatever is still held: the identity (as the terminal's end) and the reader.
    ~AgentAccess();

    // Registers with the endpoint when it runs (and the routes are managed): the four
    // variables replace any of the same names in `env`; otherwise `env` stays as it is.
    void register_identity(std::map<std::string, std::string>& env);
    // Makes the notification socket and starts its reader; sets TOLVARIN_AGENT_NOTIFY_PIPE.
    // Without a socket: the warning "agent notification pipe unavailable: ..." and no variable.
    void open_notifications(const boost::asio::any_io_executor& ex,
                            std::map<std::string, std::string>& env);
    // Starts the forwarder onto `ch` when there is a socket.
    void start_forwarder(const boost::asio::any_io_executor& ex, const shell::Channel& ch);

    // The end of the session, in order: stop the reader, leave the table (cancelling this
    // terminal's requests), then wait for the forwarder to finish.
    [[nodiscard]] boost::asio::awaitable<void> end();

  private:
    void release_identity();

    shell::App* app_;
    std::string id_;
    std::shared_ptr<agent_host::AgentHostRoutes> routes_;
    std::optional<agent_host::AgentHostTerminal> terminal_;
    std::unique_ptr<agent_notify::StopSource> stop_;
    std::shared_ptr<agent_notify::FrameQueue> frames_;
    std::optional<core::OneShot<bool>::Receiver> forwarder_done_;
};

}  // namespace tolvarin::term::local
