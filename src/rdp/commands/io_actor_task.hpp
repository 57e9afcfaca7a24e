// The session's I/O actor as a task that the teardown can wait for and, when it does not end
// in time (a write stuck on a peer that stopped reading), force to end by shutting its socket
// down: its pending read and write then fail and it ends as after any transport error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/oneshot.hpp"
#include "platform/socket_options.hpp"
#include "rdp/session/io_actor.hpp"
#include "tessel/async/framed.hpp"

namespace tolvarin::rdp::session {

class IoActorTask {
  public:
    enum class End { Stopped, ForcedBySocketShutdown, StillRunning };

    // Spawns the actor on a strand of the runtime. `native_socket` is the TCP socket under
    // `framed` (none: nothing to shut down).
    IoActorTask(std::unique_ptr<tessel::async::Framed> framed, platform::SocketRef native_socket,
                std::string session_id, PduSender pdus, WriteQueueReceiver writes);

    // Waits up to `limit` for the actor to end; then shuts the socket down and waits up to
    // `limit` again. The actor's own outcome is ignored. A forced end is a warning record.
    [[nodiscard]] boost::asio::awaitable<End> join(std::chrono::steady_clock::duration limit,
                                                   std::string_view session_id);

  private:
    [[nodiscard]] boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

    platform::SocketRef native_socket_;
    core::OneShot<std::monostate>::Receiver done_;
};

}  // namespace tolvarin::rdp::session
