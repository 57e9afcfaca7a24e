// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/state.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvarin::rdp::session {

namespace asio = boost::asio;

asio::awaitable<bool> LoopWaker::wait() {
    auto [ec] = co_await token_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void ReadySignal::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    if (waker_) waker_->notify();
}

bool ReadySignal::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

void ReadySignal::reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

SessionState::SessionState(shell::App* app_handle, std::string id,
                           std::unique_ptr<tessel::session::ActiveStage> stage,
                           std::unique_ptr<tessel::session::DecodedImage> image,
                           FrameCounters counters, bool stage_server_pointer,
                           std::optional<std::uint16_t> rdpdr_channel_id)
    : active_stage(std::move(stage)),
      decoded_image(std::move(image)),
      app(app_handle),
      session_id(std::make_shared<const std::string>(id)),
      frames(std::move(counters)),
      interceptor(id, active_stage->io_channel_id(), active_stage->user_channel_id(),
                  active_stage->share_id()),
      server_pointer(stage_server_pointer) {
    resize.held_back.suppressed_channel = rdpdr_channel_id;
}

SessionView SessionState::view(const WriteQueueSender& writes, const shell::Channel& frame_ch,
                               const shell::Channel& pointer_ch) {
    return SessionView{
        .session_id = *session_id,
        .writes = writes,
        .frame_ch = frame_ch,
        .pointer_ch = pointer_ch,
        .frames = frames,
        .decode_queue = decode_queue,
        .active_stage = active_stage,
        .decoded_image = decoded_image,
        .held_back = resize.held_back,
        .server_pointer = server_pointer,
    };
}

tessel::session::DecodedImage make_session_image(std::uint16_t width, std::uint16_t height) {
    return tessel::session::DecodedImage{tessel::session::ImagePixelFormat::Rgba, width, height};
}

std::expected<void, command::CommandError> check_desktop_size(std::uint32_t width,
                                                              std::uint32_t height) {
    if (width > MAX_DESKTOP_SIDE || height > MAX_DESKTOP_SIDE)
        return std::unexpected(command::CommandError::internal_error(
            fmt::format("desktop size {}x{} exceeds 8192x8192", width, height)));
    return {};
}

std::expected<std::unique_ptr<SessionState>, command::CommandError> make_session_state(
    shell::App* app, std::string session_id, tessel::connector::ConnectionResult result,
    FrameCounters counters, std::optional<std::uint16_t> rdpdr_channel_id) {
    const auto size = result.desktop_size;
    if (auto ok = check_desktop_size(size.width, size.height); !ok)
        return std::unexpected(std::move(ok.error()));
    const bool server_pointer = result.enable_server_pointer;
    auto image = std::make_unique<tessel::session::DecodedImage>(
        make_session_image(size.width, size.height));
    auto stage = std::make_unique<tessel::session::ActiveStage>(std::move(result));
    return std::make_unique<SessionState>(app, std::move(session_id), std::move(stage),
                                          std::move(image), std::move(counters), server_pointer,
                                          rdpdr_channel_id);
}

}  // namespace tolvarin::rdp::session
