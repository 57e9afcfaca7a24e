#include "rdp/commands/io_actor_task.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "rdp/commands/start_request.hpp"
#include "rdp/session/desktop_size.hpp"

namespace tolvarin::rdp::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

IoActorTask::IoActorTask(std::unique_ptr<tessel::async::Framed> framed,
                         platform::SocketRef native_socket, std::string session_id, PduSender pdus,
                         WriteQueueReceiver writes)
    : native_socket_(native_socket) {
    auto strand = asio::make_strand(runtime::io());
    auto [done_tx, done_rx] = core::OneShot<std::monostate>::make(strand);
    done_ = std::move(done_rx);
    auto done = std::make_shared<core::OneShot<std::monostate>::Sender>(std::move(done_tx));
    asio::co_spawn(
        strand,
        io_actor(std::move(framed), std::move(session_id), std::move(pdus), std::move(writes)),
        [done](const std::exception_ptr&) { (void)done->send(std::monostate{}); });
}

asio::awaitable<bool> IoActorTask::wait(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (done_.receive() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

asio::awaitable<IoActorTask::End> IoActorTask::join(std::chrono::steady_clock::duration limit,
                                                    std::string_view session_id) {
    if (co_await wait(limit)) co_return End::Stopped;
    // The descriptor stays open (the actor still owns it), so it cannot be reused meanwhile.
    native_socket_.shut_down();
    const bool ended = co_await wait(limit);
    TLOG_WARN(SESSION_TARGET, "io actor did not stop within {}, socket shut down, id: {}",
              duration_text(limit), session_id);
    co_return ended ? End::ForcedBySocketShutdown : End::StillRunning;
}

}  // namespace tolvarin::rdp::session
