// The processor of an RDP session once connected: every server frame (fast-path or X.224)
// becomes framebuffer changes and a list of outputs for the session to act on. No I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tessel/connector/connection.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/fast_path.hpp"
#include "tessel/session/stage_output.hpp"

namespace tessel::session {

enum class FrameAction : std::uint8_t { FastPath, X224 };

class ActiveStage {
  public:
    // Creates the bulk decompressor when the result names a compression type (records "Bulk
    // decompressor initialized for FastPath", or "Failed to create bulk decompressor,
    // compression disabled" and runs without one).
    explicit ActiveStage(connector::ConnectionResult result);

    std::expected<std::vector<StageOutput>, SessionError> process(DecodedImage& image,
                                                                  FrameAction action,
                                                                  core::Bytes frame);
    // One complete fast-path update that no frame can carry (its length passes the fast-path
    // frame's 15-bit length), processed as if it had come in a frame of its own.
    std::expected<std::vector<StageOutput>, SessionError> process_fast_path_update(
        DecodedImage& image, pdu::fast_path::UpdateCode code, core::Bytes data) {
        return fast_path_.process_update(image, code, data);
    }
    // One ResponseFrame holding the Shutdown Request.
    std::expected<std::vector<StageOutput>, SessionError> encode_shutdown_request();
    // The display-control monitor layout for one primary monitor, framed for the wire; nothing
    // while the server has not opened the display-control channel. Width and height within
    // 200..8,192 (an odd width is lowered by one), scale within 100..500, physical size within
    // 10..10,000.
    std::expected<std::optional<std::vector<std::uint8_t>>, SessionError> encode_monitor_layout(
        std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale_factor = {},
        std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size = {});
    // Moves the software pointer of `image` (the local mouse); the changed rectangle, if any.
    RectResult set_pointer_position(DecodedImage& image, std::uint16_t x, std::uint16_t y);

    [[nodiscard]] svc::StaticChannelSet& static_channels() noexcept { return static_channels_; }
    [[nodiscard]] fast_path::Processor& fast_path() noexcept { return fast_path_; }
    [[nodiscard]] std::uint16_t io_channel_id() const noexcept { return io_channel_id_; }
    [[nodiscard]] std::uint16_t user_channel_id() const noexcept { return user_channel_id_; }
    [[nodiscard]] std::uint32_t share_id() const noexcept { return share_id_; }

  private:
    std::expected<std::vector<StageOutput>, SessionError> process_x224(DecodedImage& image,
                                                                       core::Bytes frame);
    std::expected<std::vector<StageOutput>, SessionError> process_io_channel(DecodedImage& image,
                                                                             core::Bytes data);
    std::expected<std::vector<StageOutput>, SessionError> process_static_chunk(
        std::uint16_t channel_id, core::Bytes data);
    std::expected<std::vector<StageOutput>, SessionError> slow_path_update(DecodedImage& image,
                                                                           core::Bytes data);
    std::expected<std::vector<StageOutput>, SessionError> slow_path_pointer(DecodedImage& image,
                                                                            core::Bytes data);
    std::expected<std::vector<std::uint8_t>, SessionError> encode_share_data(
        pdu::rdp::ShareDataPdu pdu);

    std::uint16_t io_channel_id_;
    std::uint16_t user_channel_id_;
    std::uint32_t share_id_;
    svc::StaticChannelSet static_channels_;
    connector::ConnectionActivationSequence connection_activation_;
    fast_path::Processor fast_path_;
};

}  // namespace tessel::session
