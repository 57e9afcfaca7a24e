#include "rdp/mod/session_task.hpp"

namespace tolvarin::rdp {

boost::asio::awaitable<std::expected<void, command::CommandError>> rdp_session_task(
    std::shared_ptr<shell::App> /*app*/, std::shared_ptr<RdpManager> /*manager*/,
    RdpStartRequest /*request*/) {
    co_return std::unexpected(command::CommandError::internal_error("session task not built yet"));
}

}  // namespace tolvarin::rdp
