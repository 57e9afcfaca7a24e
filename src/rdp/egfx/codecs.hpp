// The renderer's codec paths that the pipeline client leaves to it: classic RemoteFX tiles
// (decoded in parallel from two tiles on), progressive RemoteFX (codecs_progressive.cpp, on the
// calling thread), planar bitmaps, and the OpenH264 decoder factory that the renderer's
// construction hands to the client.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rdp/egfx/surface.hpp"
#include "rdp/pixel_pool.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/pdu/codecs/rfx.hpp"

namespace tolvarin::rdp::egfx {

// One decoded rectangle of a tile in surface coordinates; `pixels` comes from `pixel_pool`
// (at most 16,384 bytes) and goes back to it once blitted.
struct DecodedPiece {
    PixelBuffer pixels;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The classic RemoteFX handshake of one surface.
struct RfxSurfaceState {
    std::uint16_t entropy_algorithm = tessel::pdu::codecs::rfx::ENTROPY_RLGR1;
    std::uint16_t channel_width = 0;
    std::uint16_t channel_height = 0;
    bool sync_seen = false;
};

namespace remotefx_classic {

// Decodes one tile of a TileSet and cuts it along the update rectangles (surface coordinates)
// clipped to the tile and the destination. A tile outside the destination is not decoded;
// invalid quant indices or an entropy failure drop the tile (logged). Any thread: uses the
// calling thread's scratch.
[[nodiscard]] std::vector<DecodedPiece> decode_tile(
    const tessel::pdu::codecs::rfx::Tile& tile,
    std::span<const tessel::pdu::codecs::rfx::Quant> quants, std::uint16_t entropy_algorithm,
    std::span<const Rect> rects, const Rect& dest);

}  // namespace remotefx_classic

namespace h264 {

// Makes one OpenH264 decoder per surface; a failure is logged and yields none.
class OpenH264Factory final : public tessel::egfx::H264DecoderFactory {
  public:
    [[nodiscard]] std::unique_ptr<tessel::egfx::H264Decoder> create_decoder() override;
};

struct Probe {
    bool available = false;
    std::unique_ptr<tessel::egfx::H264DecoderFactory> factory;
};
// Two probe decoders made and destroyed: the first decides whether H.264 is advertised, the
// second whether the client gets the factory (logged either way).
[[nodiscard]] Probe probe();

}  // namespace h264

}  // namespace tolvarin::rdp::egfx
