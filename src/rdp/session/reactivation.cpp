// GCC 12 misreads the coroutine frame's sized delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "rdp/session/reactivation.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/log.hpp"
#include "rdp/session/output_handler.hpp"
#include "tessel/connector/send_data_indication.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/rdp/headers.hpp"

namespace tolvarin::rdp::session {

namespace asio = boost::asio;
using tessel::connector::ConnectionActivationStateKind;
using Result = std::expected<void, RdpSessionError>;

namespace {

// The Share Control PDU of a slow-path frame, when it is one.
std::optional<tessel::pdu::rdp::ShareControlHeader> share_control(
    std::span<const std::uint8_t> frame) {
    auto indication = tessel::connector::decode_send_data_indication(frame);
    if (!indication) return std::nullopt;
    tessel::core::ReadCursor cursor{indication->user_data};
    auto control = tessel::pdu::rdp::ShareControlHeader::decode(cursor);
    if (!control) return std::nullopt;
    return std::move(*control);
}

// A slow-path frame on a channel other than the I/O channel: a static virtual channel's data,
// which is not part of the activation.
bool is_channel_data(std::span<const std::uint8_t> frame, std::uint16_t io_channel_id) {
    auto indication = tessel::connector::decode_send_data_indication(frame);
    return indication && indication->channel_id != io_channel_id;
}

bool is_graphics(const tessel::pdu::rdp::ShareControlHeader& control) {
    const auto* data = std::get_if<tessel::pdu::rdp::ShareDataHeader>(&control.pdu);
    return data && (std::holds_alternative<tessel::pdu::rdp::UpdatePdu>(data->pdu.body) ||
                    std::holds_alternative<tessel::pdu::rdp::PointerPdu>(data->pdu.body));
}

bool is_deactivate_all(const tessel::pdu::rdp::ShareControlHeader& control) {
    return std::holds_alternative<tessel::pdu::rdp::ServerDeactivateAll>(control.pdu);
}

asio::awaitable<Result> run_reactivation(
    SessionState& state, LoopIo& io,
    std::unique_ptr<tessel::connector::ConnectionActivationSequence> sequence,
    std::chrono::steady_clock::duration limit) {
    if (auto drained = co_await io.drain_decodes(); !drained) co_return drained;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    tessel::core::WriteBuf buffer;
    // Graphics of the new activation that come before its finalization ends (xrdp draws the
    // new desktop then): for the stage, in order, once the activation is done.
    std::vector<tessel::async::Pdu> kept;
    // Static virtual channel data that arrives meanwhile (a clipboard or drive server answers
    // its own channel while the desktop is reactivated): for the stage's channel processors
    // once the activation is done, never lost, whatever restarts.
    std::vector<tessel::async::Pdu> channel_frames;
    for (;;) {
        const auto kind = sequence->state();
        if (kind == ConnectionActivationStateKind::Finalized) break;
        if (kind == ConnectionActivationStateKind::Consumed)
            co_return std::unexpected(RdpSessionError::make(
                RdpSessionError::Kind::Reactivation,
                "reactivation state machine entered Consumed state unexpectedly"));
        const std::string state_name{sequence->state_name()};
        // Clearing gives back a capacity above 16,384 bytes.
        buffer.clear();
        std::expected<tessel::connector::WrittenSize, tessel::connector::ConnectionError> step =
            tessel::connector::WrittenSize::nothing();
        if (sequence->next_frame_hint() != nullptr) {
            std::optional<tessel::async::Pdu> frame;
            while (!frame) {
                auto wait = co_await io.next_frame(deadline);
                if (std::holds_alternative<WaitStopped>(wait.value)) co_return Result{};
                if (std::holds_alternative<WaitTimedOut>(wait.value))
                    co_return std::unexpected(RdpSessionError::make(
                        RdpSessionError::Kind::Reactivation,
                        fmt::format("reactivation timed out after {}s in state {} (waiting for "
                                    "server PDU)",
                                    limit_s, state_name)));
                if (std::holds_alternative<WaitClosed>(wait.value))
                    co_return std::unexpected(
                        RdpSessionError::make(RdpSessionError::Kind::Closed,
                                              "IO actor closed pdu channel during reactivation"));
                auto& result = std::get<PduResult>(wait.value);
                if (!result)
                    co_return std::unexpected(RdpSessionError::caused(
                        RdpSessionError::Kind::Read, "read pdu during reactivation",
                        core::ErrorSource(std::string(result.error().to_string_alternate()))));
                const bool fast_path = result->kind == tessel::pdu::FrameKind::FastPath;
                if (!fast_path &&
                    is_channel_data(result->bytes.span(), sequence->io_channel_id())) {
                    channel_frames.push_back(std::move(*result));
                    continue;
                }
                std::optional<tessel::pdu::rdp::ShareControlHeader> control;
                if (!fast_path) control = share_control(result->bytes.span());
                // A second Deactivate All before the finalization has ended (xrdp answers a
                // refused resize so): the activation it ends is superseded, and the next one
                // starts over from its Demand Active.
                if (control && is_deactivate_all(*control) &&
                    sequence->state() == ConnectionActivationStateKind::ConnectionFinalization) {
                    TLOG_INFO(REACTIVATION_TARGET,
                              "rdp DeactivateAll during finalization, restarting activation, "
                              "id: {}",
                              *state.session_id);
                    kept.clear();
                    *sequence = sequence->restart_copy();
                    continue;
                }
                if (fast_path || (control && is_graphics(*control))) {
                    // Before the Demand Active they belong to the old desktop: nothing to paint
                    // them on.
                    if (sequence->state() != ConnectionActivationStateKind::CapabilitiesExchange)
                        kept.push_back(std::move(*result));
                    continue;
                }
                frame = std::move(*result);
            }
            step = sequence->step(frame->bytes.span(), buffer);
            if (!step)
                co_return std::unexpected(RdpSessionError::caused(
                    RdpSessionError::Kind::Reactivation, "reactivation step (server-driven)",
                    core::ErrorSource(std::string(step.error().to_string_alternate()))));
        } else {
            step = sequence->step_without_input(buffer);
            if (!step)
                co_return std::unexpected(RdpSessionError::caused(
                    RdpSessionError::Kind::Reactivation, "reactivation step (client-initiated)",
                    core::ErrorSource(std::string(step.error().to_string_alternate()))));
        }
        if (step->size() > 0) {
            const auto filled = buffer.filled();
            if (!io.write(
                    {filled.begin(), filled.begin() + static_cast<std::ptrdiff_t>(step->size())}))
                co_return std::unexpected(RdpSessionError::writer_closed());
        }
    }
    const auto size =
        sequence->finalized() ? sequence->finalized()->desktop_size : sequence->desktop_size();
    sequence.reset();
    if (auto ok = check_desktop_size(size.width, size.height); !ok) co_return ok;
    rebuild_after_reactivation(state.decoded_image, state.interceptor, size.width, size.height,
                               *state.session_id);
    io.emit_desktop_size(size.width, size.height);
    const auto generation = state.resize.inflight ? state.resize.inflight->generation : 0;
    if (auto done = complete_reactivation(state, generation); !done) co_return done;
    if (!channel_frames.empty() || !kept.empty()) {
        TLOG_INFO(REACTIVATION_TARGET,
                  "rdp reactivation: {} channel and {} graphics frames handed on, id: {}",
                  channel_frames.size(), kept.size(), *state.session_id);
        std::move(kept.begin(), kept.end(), std::back_inserter(channel_frames));
        io.replay(std::move(channel_frames));
    }
    co_return Result{};
}

}  // namespace

asio::awaitable<Result> reactivate(
    SessionState& state, std::unique_ptr<tessel::connector::ConnectionActivationSequence> sequence,
    std::chrono::steady_clock::duration limit) {
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    Result r{std::unexpect, RdpSessionError::make(RdpSessionError::Kind::Invariant,
                                                  "reactivation: the session loop is not running")};
    if (state.loop_io)
        r = co_await run_reactivation(state, *state.loop_io, std::move(sequence), limit);
    if (!r) state.reactivation_failed = true;
    co_return r;
}

Result handle_reset_graphics(SessionState& state, egfx::ResetNotice notice) {
    const auto width = static_cast<std::uint16_t>(std::min<std::uint32_t>(notice.width, 65'535));
    const auto height = static_cast<std::uint16_t>(std::min<std::uint32_t>(notice.height, 65'535));
    if (auto ok = check_desktop_size(width, height); !ok) return ok;
    rebuild_after_reactivation(state.decoded_image, state.interceptor, width, height,
                               *state.session_id);
    if (state.loop_io) state.loop_io->emit_desktop_size(width, height);
    const auto& inflight = state.resize.inflight;
    if (state.resize.awaiting_reactivation && inflight && inflight->width == width &&
        inflight->height == height) {
        TLOG_INFO(SESSION_TARGET,
                  "rdp EGFX ResetGraphics {}x{} matched inflight gen={}, completing "
                  "reactivation, id: {}",
                  width, height, inflight->generation, *state.session_id);
        return complete_reactivation(state, inflight->generation);
    }
    return {};
}

void rebuild_after_reactivation(std::optional<tessel::session::DecodedImage>& image,
                                FastPathInterceptor& interceptor, std::uint16_t width,
                                std::uint16_t height, std::string_view session_id) {
    image.reset();
    image.emplace(make_session_image(width, height));
    interceptor.reset();
    TLOG_INFO(REACTIVATION_TARGET,
              "rdp session rebuilt after reactivation, id: {}, new size: {}x{} (EGFX surfaces "
              "will be re-issued by server's next ResetGraphics)",
              session_id, width, height);
}

Result complete_reactivation(SessionState& state, std::uint64_t generation) {
    auto release = on_reactivation_complete(state.resize, generation);
    for (auto& frame : release.deferred_svc)
        if (!state.loop_io || !state.loop_io->write(std::move(frame)))
            return std::unexpected(RdpSessionError::writer_closed());
    // Graphics gathered for the old image are not sent.
    state.dirty_rects.clear();
    state.dirty = false;
    resume_uploads(state.uploads);
    if (release.queued) return run_queued_resize(state, std::move(*release.queued));
    return {};
}

}  // namespace tolvarin::rdp::session
