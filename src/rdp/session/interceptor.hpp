// Fast-path interception: every fast-path frame from the server passes here before the
// ActiveStage may see it. Each update of the frame, in order, is reassembled from its fragments
// (the landed reassembler, capped at the 8 MiB the client advertises); bitmap and surface
// command updates become decode jobs for the blocking pool, and every other update (or one the
// decoder declines) goes on to the ActiveStage as one unfragmented frame of its own, or, when it
// is too long to be framed again, as one complete update.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rdp/connection/session_error.hpp"
#include "rdp/decoder/decoder.hpp"
#include "rdp/pixel_pool.hpp"
#include "tessel/pdu/fast_path/fast_path_output.hpp"
#include "tessel/session/active_stage.hpp"

namespace tolvarin::rdp::session {

inline constexpr std::string_view DECODER_TARGET = "tolvarin_desktop_lib::rdp::decoder";

// One decode job, prepared from one complete fast-path update. A surface job carries its
// response bytes (frame acknowledgements), taken out before it starts.
using DecodeJob = std::variant<decoder::BitmapWork, decoder::SurfaceBitsWork>;

// A server frame for the ActiveStage: as received, synthesized by the interceptor, or one
// complete fast-path update too long to be framed again.
struct ReceivedFrame {
    tessel::session::FrameAction action = tessel::session::FrameAction::X224;
    std::vector<std::uint8_t> bytes;
};
struct SynthesizedFrame {
    tessel::pdu::fast_path::UpdateCode code = tessel::pdu::fast_path::UpdateCode::Orders;
    std::vector<std::uint8_t> bytes;
};
struct CompleteUpdate {
    tessel::pdu::fast_path::UpdateCode code = tessel::pdu::fast_path::UpdateCode::Orders;
    std::vector<std::uint8_t> data;
};
using ServerPdu = std::variant<ReceivedFrame, SynthesizedFrame, CompleteUpdate>;

// What one update of a frame led to, besides nothing (a fragment stored or dropped).
struct InterceptDecodeError {
    RdpSessionError error;
};
struct InterceptSynthesizeError {
    tessel::pdu::fast_path::UpdateCode code = tessel::pdu::fast_path::UpdateCode::Orders;
    RdpSessionError error;
};
using InterceptItem = std::variant<DecodeJob, SynthesizedFrame, CompleteUpdate,
                                   InterceptDecodeError, InterceptSynthesizeError>;

// The name log records give an update code ("Bitmap", "SurfaceCommands", ...).
[[nodiscard]] std::string_view update_code_name(tessel::pdu::fast_path::UpdateCode code);

// The largest fast-path frame length: the length field has 15 bits.
inline constexpr std::size_t FAST_PATH_MAX_FRAME = 0x7FFF;

// One unfragmented, uncompressed fast-path frame holding one update: header 0x00, the total
// length (one byte below 0x80, else two with the top bit set), the update code, the data
// length (16-bit little-endian) and the data. Errors: "encode header" for a frame longer than
// the 15-bit length allows, "encode update pdu" for data of 0x10000 bytes or more.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RdpSessionError> synthesize_single_frame(
    tessel::pdu::fast_path::UpdateCode code, std::span<const std::uint8_t> data);

class FastPathInterceptor {
  public:
    FastPathInterceptor(std::string session_id, std::uint16_t io_channel_id,
                        std::uint16_t user_channel_id, std::uint32_t share_id);

    // Every update of `frame` (header included), in order. An undecodable header gives one
    // decode error; an undecodable update gives its decode error after the items of the
    // updates before it, and the rest of the frame is skipped. Warnings for fragments out of
    // order go to the decoder's target.
    [[nodiscard]] std::vector<InterceptItem> intercept(std::span<const std::uint8_t> frame,
                                                       SessionBufferPool& pool);

    // Back to the start values after a reactivation or ResetGraphics: a pending fragment is
    // dropped, the codec note cleared (the next decoded update reports its codec again) and
    // the RemoteFX context reset. The identifier and channel ids stay.
    void reset();

    [[nodiscard]] bool fragment_pending() const noexcept { return reassembler_.has_pending(); }
    [[nodiscard]] tessel::pdu::fast_path::UpdateCode pending_code() const noexcept {
        return pending_code_;
    }
    [[nodiscard]] const decoder::DecoderState& decoder_state() const noexcept { return decoder_; }

  private:
    void complete_update(tessel::pdu::fast_path::UpdateCode code,
                         std::span<const std::uint8_t> data, SessionBufferPool& pool,
                         std::vector<InterceptItem>& out);

    decoder::DecoderState decoder_;
    tessel::pdu::fast_path::FastPathReassembler reassembler_;
    tessel::pdu::fast_path::UpdateCode pending_code_ =
        tessel::pdu::fast_path::UpdateCode::SurfaceCommands;
};

}  // namespace tolvarin::rdp::session
