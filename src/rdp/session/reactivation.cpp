// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/reactivation.hpp"

namespace tolvarin::rdp::session {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, command::CommandError>> reactivate(
    SessionState& state, std::unique_ptr<tessel::connector::ConnectionActivationSequence>,
    std::chrono::steady_clock::duration) {
    state.reactivation_failed = true;
    co_return std::unexpected(command::CommandError::internal_error("not built yet"));
}

asio::awaitable<std::expected<void, command::CommandError>> handle_reset_graphics(
    SessionState&, egfx::ResetNotice) {
    co_return std::unexpected(command::CommandError::internal_error("not built yet"));
}

void rebuild_after_reactivation(std::optional<tessel::session::DecodedImage>&, FastPathInterceptor&,
                                std::uint16_t, std::uint16_t, std::string_view) {}

ReactivationRelease on_reactivation_complete(ResizeState&, std::uint64_t) {
    return {};
}

std::expected<void, command::CommandError> complete_reactivation(SessionState&, std::uint64_t) {
    return {};
}

}  // namespace tolvarin::rdp::session
