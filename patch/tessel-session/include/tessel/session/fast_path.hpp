// Fast-path output processing: splitting a frame into updates, bulk decompression, fragment
// reassembly, decoding each update and applying it to the framebuffer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tessel/bulk/bulk.hpp"
#include "tessel/pdu/fast_path/fast_path_output.hpp"
#include "tessel/session/rfx.hpp"
#include "tessel/session/stage_output.hpp"
#include "tessel/session/updates.hpp"

namespace tessel::session::fast_path {

// The multifragment request size the client advertises: a reassembled update never grows
// past it.
inline constexpr std::size_t MAX_REASSEMBLED_SIZE = 8'388'608;

class Processor {
  public:
    Processor(std::uint16_t io_channel_id, std::uint16_t user_channel_id, std::uint32_t share_id,
              std::optional<bulk::BulkDecompressor> decompressor, bool enable_server_pointer,
              bool pointer_software_rendering);

    std::expected<std::vector<StageOutput>, SessionError> process(DecodedImage& image,
                                                                  core::Bytes frame);
    // One complete update (unfragmented, uncompressed) applied as `process` applies the
    // updates of a frame: for an update too long to be framed again on its own.
    std::expected<std::vector<StageOutput>, SessionError> process_update(
        DecodedImage& image, pdu::fast_path::UpdateCode code, core::Bytes data);

    void set_pending_pointer_position(std::uint16_t x, std::uint16_t y) noexcept {
        pending_pointer_ = std::pair{x, y};
    }
    [[nodiscard]] GraphicsState& graphics() noexcept { return graphics_; }
    [[nodiscard]] const std::optional<bulk::BulkDecompressor>& decompressor() const noexcept {
        return decompressor_;
    }
    [[nodiscard]] std::optional<bulk::BulkDecompressor>& decompressor() noexcept {
        return decompressor_;
    }

  private:
    std::expected<void, SessionError> apply_pending_pointer(DecodedImage& image,
                                                            std::vector<UpdateKind>& kinds);
    std::expected<void, SessionError> apply(DecodedImage& image, pdu::fast_path::UpdateCode code,
                                            core::Bytes payload, std::vector<UpdateKind>& kinds,
                                            core::WriteBuf& response);
    std::expected<void, SessionError> apply_surface_commands(
        DecodedImage& image, const pdu::fast_path::SurfaceCommands& cmds,
        std::vector<UpdateKind>& kinds, core::WriteBuf& response);
    void apply_palette(core::Bytes data);

    std::uint16_t io_channel_id_;
    std::uint16_t user_channel_id_;
    std::uint32_t share_id_;
    std::optional<bulk::BulkDecompressor> decompressor_;
    pdu::fast_path::FastPathReassembler reassembler_{MAX_REASSEMBLED_SIZE};
    GraphicsState graphics_;
    rfx::DecodingContext rfx_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_pointer_;
};

// Update kinds as stage outputs (None adds nothing).
void append_outputs(std::vector<StageOutput>& out, std::vector<UpdateKind> kinds);

}  // namespace tessel::session::fast_path
