// H.264 access units to RGBA pictures through OpenH264 (the system's libopenh264): the AVCC to
// Annex-B framing, the decoder instance with its settings, and the full-range BT.601 picture
// conversion.
//
// Thread safety: one `OpenH264Decoder` is used by one call at a time (its surface's, on the
// session's task); OpenH264 decodes on the calling thread. Distinct decoders share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/egfx/client_swap.hpp"

class ISVCDecoder;

namespace tessel::egfx::decode {

// Log target of the framing warning and the reset failure.
inline constexpr std::string_view TARGET = "tessel_egfx::decode::openh264_impl";

// The bytes OpenH264 is given for one access unit. Input that already starts with an Annex-B
// start code (00 00 01, or 00 00 00 01 from 4 bytes on; a 3-byte input must be exactly
// 00 00 01) is returned as it is. Anything else is AVCC: units with 4-byte big-endian lengths,
// each rewritten into `scratch` behind 00 00 00 01. A unit that runs past the end stops the
// conversion with one warning ("AVCC NAL extends beyond buffer, discarding remaining data");
// the units before it are kept; fewer than 4 trailing bytes are ignored. The result views
// `data` or `scratch`.
[[nodiscard]] std::span<const std::uint8_t> avcc_to_annex_b(std::span<const std::uint8_t> data,
                                                            std::vector<std::uint8_t>& scratch);

// One decoded 4:2:0 picture as OpenH264 leaves it (views into its buffers).
struct Yuv420Picture {
    std::span<const std::uint8_t> luma;
    std::span<const std::uint8_t> cb;
    std::span<const std::uint8_t> cr;
    std::size_t luma_stride = 0;
    std::size_t chroma_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Full-range BT.601 to RGBA into `rgba` (width × height × 4 bytes, zero-filled by the caller).
// With d = U − 128 and e = V − 128, as signed 32-bit values with flooring shifts:
//   R = (4096·Y + 5743·e) >> 12, G = (4096·Y − 1410·d − 2925·e) >> 12, B = (4096·Y + 7258·d) >> 12
// clamped to 0..255, A = 255. Chroma is sampled at (x / 2, y / 2). A pixel whose luma or chroma
// sample lies outside its plane keeps its zero bytes. The vector form (AVX2) gives the same
// bytes; `level` picks the variant for tests.
void yuv420_to_rgba(const Yuv420Picture& picture, std::span<std::uint8_t> rgba);
void yuv420_to_rgba_with(SimdLevel level, const Yuv420Picture& picture,
                         std::span<std::uint8_t> rgba);

// One OpenH264 decoder of a graphics-pipeline surface.
class OpenH264Decoder final : public H264Decoder {
  public:
    ~OpenH264Decoder() override;
    OpenH264Decoder(const OpenH264Decoder&) = delete;
    OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

    // One access unit to one picture. Errors: "OpenH264 decode failed" (OpenH264's status as
    // source), "OpenH264 returned no picture", "frame dimensions too large for RGBA
    // allocation".
    [[nodiscard]] std::expected<DecodedFrame, DecoderError> decode(core::Bytes data) override;
    // A fresh OpenH264 instance with the same settings; when one cannot be made the old one
    // stays (logged).
    void reset() override;
    // The next picture is written into this buffer (one whole picture kept).
    void recycle(std::vector<std::uint8_t>&& pixels) override { spare_ = std::move(pixels); }

  private:
    friend std::expected<std::unique_ptr<OpenH264Decoder>, DecoderError> new_decoder();
    explicit OpenH264Decoder(ISVCDecoder* instance) noexcept : instance_(instance) {}

    ISVCDecoder* instance_;
    std::vector<std::uint8_t> annex_b_;
    std::vector<std::uint8_t> spare_;
};

// A decoder with every decoding parameter zero (AVC bitstream, no error concealment), quiet
// tracing, decoding on the calling thread. Error: "failed to create OpenH264 decoder" with
// OpenH264's status as source.
[[nodiscard]] std::expected<std::unique_ptr<OpenH264Decoder>, DecoderError> new_decoder();

}  // namespace tessel::egfx::decode
