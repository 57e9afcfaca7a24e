// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/state.hpp"

#include <fmt/format.h>

namespace tolvarin::rdp::session {

namespace asio = boost::asio;

DecodeCompleter::~DecodeCompleter() {
    if (slot_) finish(std::nullopt);
}

void DecodeCompleter::complete(DecodeResult result) {
    if (slot_) finish(std::move(result));
}

void DecodeCompleter::finish(std::optional<DecodeResult> result) {
    auto slot = std::exchange(slot_, nullptr);
    std::shared_ptr<LoopWaker> waker;
    {
        std::lock_guard lock(slot->mutex);
        slot->finished = true;
        slot->result = std::move(result);
        waker = slot->waker;
    }
    slot->done.notify();
    if (waker) waker->notify();
}

std::pair<DecodeHandle, DecodeCompleter> DecodeHandle::make(const asio::any_io_executor& ex,
                                                            std::shared_ptr<LoopWaker> waker) {
    auto slot = std::make_shared<detail::DecodeSlot>(ex);
    slot->waker = std::move(waker);
    return {DecodeHandle{slot}, DecodeCompleter{slot}};
}

bool DecodeHandle::finished() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->finished;
}

std::optional<DecodeResult> DecodeHandle::take() {
    std::lock_guard lock(slot_->mutex);
    return std::exchange(slot_->result, std::nullopt);
}

asio::awaitable<void> DecodeHandle::wait_finished() {
    while (!finished()) {
        const bool woken = co_await slot_->done.wait();
        if (!woken) co_return;
    }
}

asio::awaitable<std::optional<DecodeResult>> DecodeHandle::wait() {
    co_await wait_finished();
    if (!finished()) co_return std::nullopt;
    co_return take();
}

SessionState::SessionState(shell::App* app_handle, std::string id,
                           tessel::session::ActiveStage stage, tessel::session::DecodedImage image,
                           SequenceCounters frame_counters, std::shared_ptr<LoopWaker> loop_waker)
    : active_stage(std::move(stage)),
      decoded_image(std::move(image)),
      app(app_handle),
      session_id(std::make_shared<const std::string>(id)),
      counters(std::move(frame_counters)),
      interceptor(id, active_stage->io_channel_id(), active_stage->user_channel_id(),
                  active_stage->share_id()),
      waker(std::move(loop_waker)) {
    encode_buffer.reserve(ENCODE_BUFFER_CAPACITY);
}

tessel::session::DecodedImage make_session_image(std::uint16_t width, std::uint16_t height) {
    return tessel::session::DecodedImage{tessel::session::ImagePixelFormat::Rgba, width, height};
}

std::expected<void, RdpSessionError> check_desktop_size(std::uint32_t width, std::uint32_t height) {
    if (width > MAX_DESKTOP_SIDE || height > MAX_DESKTOP_SIDE)
        return std::unexpected(RdpSessionError::desktop_too_large(width, height));
    return {};
}

std::expected<std::unique_ptr<SessionState>, RdpSessionError> make_session_state(
    shell::App* app, std::string session_id, tessel::connector::ConnectionResult result,
    SequenceCounters counters, const asio::any_io_executor& ex) {
    const auto size = result.desktop_size;
    if (auto ok = check_desktop_size(size.width, size.height); !ok)
        return std::unexpected(std::move(ok.error()));
    auto image = make_session_image(size.width, size.height);
    tessel::session::ActiveStage stage{std::move(result)};
    return std::make_unique<SessionState>(app, std::move(session_id), std::move(stage),
                                          std::move(image), std::move(counters),
                                          std::make_shared<LoopWaker>(ex));
}

}  // namespace tolvarin::rdp::session
