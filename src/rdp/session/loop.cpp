// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/loop.hpp"

namespace tolvarin::rdp::session {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, command::CommandError>> rdp_session_loop(SessionState&,
                                                                             LoopInputs inputs) {
    // Until the branches are built: the session runs until it is stopped.
    (void)co_await inputs.stop.receive();
    co_return std::expected<void, command::CommandError>{};
}

}  // namespace tolvarin::rdp::session
