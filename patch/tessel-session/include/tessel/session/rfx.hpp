// RemoteFX surface bits in the session: the decoding context kept across messages (channels and
// entropy mode of the last header group, reusable tile buffers), the block order of a message,
// the frame's clipping region, and the tiles decoded into the framebuffer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/pdu/codecs/rfx.hpp"
#include "tessel/session/image.hpp"

namespace tessel::session::rfx {

struct FrameResult {
    std::uint32_t frame_index = 0;
    // What changed: the region's extents united with every tile written; nothing when the
    // region lies outside the image.
    std::optional<InclusiveRectangle> rect;
};

class DecodingContext {
  public:
    DecodingContext();

    // Consumes the blocks of one message (optional header groups, then one frame).
    std::expected<FrameResult, SessionError> decode(DecodedImage& image, std::uint16_t dest_left,
                                                    std::uint16_t dest_top, core::ReadCursor& src);

    [[nodiscard]] const std::vector<pdu::codecs::rfx::RfxChannel>& channels() const noexcept {
        return channels_;
    }
    [[nodiscard]] std::optional<std::uint16_t> entropy_mode() const noexcept { return entropy_; }

  private:
    std::expected<void, SessionError> decode_tile(const pdu::codecs::rfx::Tile& tile,
                                                  const pdu::codecs::rfx::Quant* quants[3]);

    std::vector<pdu::codecs::rfx::RfxChannel> channels_;
    std::optional<std::uint16_t> entropy_;
    struct Buffers {
        std::array<std::int16_t, 4096> y, cb, cr, temp;
        std::array<std::uint8_t, 64 * 64 * 4> pixels;
    };
    std::unique_ptr<Buffers> buf_;
};

// The MS-RDPRFX YCbCr to RGB conversion of one tile (components with 5 fractional bits) into
// R, G, B, A bytes. Sums are 64-bit: hostile coefficients reach about 5.4 × 10^9.
void ycbcr_to_rgba(std::span<const std::int16_t, 4096> y, std::span<const std::int16_t, 4096> cb,
                   std::span<const std::int16_t, 4096> cr,
                   std::span<std::uint8_t, 16384> out) noexcept;
// The one-pixel-at-a-time form with 64-bit sums; the vector form must equal it byte for byte.
void ycbcr_to_rgba_scalar(std::span<const std::int16_t, 4096> y,
                          std::span<const std::int16_t, 4096> cb,
                          std::span<const std::int16_t, 4096> cr,
                          std::span<std::uint8_t, 16384> out) noexcept;

}  // namespace tessel::session::rfx
