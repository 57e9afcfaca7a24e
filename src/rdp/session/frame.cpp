#include "rdp/session/frame.hpp"

namespace tolvarin::rdp::session {

namespace {
command::CommandError not_built() {
    return command::CommandError::internal_error("frame delivery: not built yet");
}
}  // namespace

DecodeJob DecodeJob::from(decoder::BitmapWork work) {
    DecodeJob job;
    job.bitmaps = std::move(work);
    return job;
}

DecodeJob DecodeJob::from(decoder::SurfaceBitsWork work) {
    DecodeJob job;
    job.rfx = std::move(work.frames);
    job.response = std::move(work.response);
    return job;
}

DecodeResult decode_blocking(DecodeJob) {
    return std::unexpected(not_built());
}

struct DecodeHandle::State {};

DecodeHandle DecodeHandle::start(const boost::asio::any_io_executor&, DecodeJob) {
    return DecodeHandle{std::make_shared<State>()};
}
DecodeHandle DecodeHandle::start_with(const boost::asio::any_io_executor&,
                                      std::function<DecodeResult()>) {
    return DecodeHandle{std::make_shared<State>()};
}
bool DecodeHandle::ready() const {
    return true;
}
boost::asio::awaitable<void> DecodeHandle::wait() const {
    co_return;
}
DecodeResult DecodeHandle::take() {
    return std::unexpected(not_built());
}

boost::asio::awaitable<std::expected<void, command::CommandError>> submit_decode_job(SessionView&,
                                                                                     DecodeJob) {
    co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<void, command::CommandError>> drain_one_decode(SessionView&) {
    co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<void, command::CommandError>> drain_pending_decodes(
    SessionView&) {
    co_return std::unexpected(not_built());
}
std::expected<void, command::CommandError> deliver_front_decode(SessionView&) {
    return std::unexpected(not_built());
}
std::expected<void, command::CommandError> deliver_decode_result(SessionView&, DecodeResult,
                                                                 BatchSource) {
    return std::unexpected(not_built());
}
std::expected<void, command::CommandError> deliver_tiles(SessionView&, std::vector<DecodedTile>,
                                                         BatchSource) {
    return std::unexpected(not_built());
}
bool egfx_window_open(const FrameCounters& counters) noexcept {
    return batches_in_flight(counters) < ACK_WINDOW;
}
std::expected<void, command::CommandError> deliver_egfx_batch(SessionView&, egfx::EgfxBatch) {
    return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<OutputVerdict, command::CommandError>> process_pdu_blocking(
    SessionView&, tessel::async::Pdu) {
    co_return std::unexpected(not_built());
}
boost::asio::awaitable<std::expected<OutputVerdict, command::CommandError>> process_blocking(
    SessionView&, StageWork) {
    co_return std::unexpected(not_built());
}

}  // namespace tolvarin::rdp::session
