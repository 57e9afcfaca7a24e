// Following the server when it changes the session under us: a server-driven reactivation
// (Deactivate All, then capabilities exchange and connection finalization again over the same
// connection) and a graphics-pipeline ResetGraphics. Both rebuild the decoding state for the
// new size and complete a resize that waited for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rdp/connection/session_error.hpp"
#include "rdp/egfx/handler.hpp"
#include "rdp/session/io_actor.hpp"
#include "rdp/session/resize.hpp"
#include "rdp/session/state.hpp"
#include "tessel/connector/connection_activation.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view REACTIVATION_TARGET =
    "tolvarin_desktop_lib::rdp::session::reactivation";
inline constexpr std::chrono::seconds REACTIVATION_LIMIT{30};

// What a reactivation's wait for a server frame gives.
struct WaitTimedOut {};
struct WaitStopped {};
struct WaitClosed {};
struct ReactivationWait {
    std::variant<PduResult, WaitTimedOut, WaitStopped, WaitClosed> value;
};

// Re-runs the activation sequence of a Deactivate All over the session's connection, reading
// server frames through `state.loop_io` and writing its answers there; then rebuilds the image
// and the interceptor, emits the new desktop size, completes a waiting resize and hands the
// graphics of the new activation (fast-path frames, slow-path Update and Pointer PDUs that came
// after the Demand Active) back to the loop in order. Graphics before the Demand Active are of
// the old desktop and are dropped. A Deactivate All during the finalization starts the
// activation over. The whole reactivation ends after `limit` (30 s). A fired
// stop signal ends the wait early with success, and the loop then stops. A failure leaves the
// server mid-activation: it also sets `state.reactivation_failed`, and the loop ends the session
// with the error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RdpSessionError>> reactivate(
    SessionState& state, std::unique_ptr<tessel::connector::ConnectionActivationSequence> sequence,
    std::chrono::steady_clock::duration limit = REACTIVATION_LIMIT);

// The loop's ResetGraphics branch: the size clamped to 65,535 a side, then checked against the
// 8,192 limit, the rebuild, the desktop-size event, and the completion when the resize in flight
// asked for exactly this size.
[[nodiscard]] std::expected<void, RdpSessionError> handle_reset_graphics(SessionState& state,
                                                                         egfx::ResetNotice notice);

// A zero image of the new size in the slot; the interceptor back to its start values.
void rebuild_after_reactivation(std::optional<tessel::session::DecodedImage>& image,
                                FastPathInterceptor& interceptor, std::uint16_t width,
                                std::uint16_t height, std::string_view session_id);

// The completion shared by both paths: on_reactivation_complete, the held-back frames to the
// server in order, the gathered graphics of the old image dropped, the paused uploads resumed,
// then the queued resize run. Fails with "writer task closed" when the I/O actor has ended,
// or with the queued resize's error.
[[nodiscard]] std::expected<void, RdpSessionError> complete_reactivation(SessionState& state,
                                                                         std::uint64_t generation);

}  // namespace tolvarin::rdp::session
