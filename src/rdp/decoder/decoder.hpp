// The session's own decoder for screen updates that arrive on the fast path: Bitmap updates and
// Surface Commands carrying classic RemoteFX frames. Two phases, so that the session's task
// never waits on pixels:
//  - parse (session task): `decode_fast_path_update` and `decode_surface_bits` validate one
//    update body, copy every payload into self-contained jobs, take output buffers from the
//    session's pool and encode the Frame Acknowledge PDUs;
//  - decode (any thread, jobs independent): `decode_rfx_tile` and `bitmap_to_rgba`.
//
// Errors are GraphicsError with a context word ("PDU decode", "encode_share_data",
// "BitmapStreamDecoder", "rle::decompress"); the session answers them as internal-error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rdp/graphics_error.hpp"
#include "rdp/pixel_pool.hpp"
#include "rdp/tile_batch.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/pdu/codecs/rfx.hpp"
#include "tessel/pdu/fast_path/fast_path_output.hpp"

namespace tolvarin::rdp::decoder {

// One per session, owned by its task.
struct DecoderState {
    std::string session_id;
    std::string last_codec;
    std::uint16_t entropy_algorithm = tessel::pdu::codecs::rfx::ENTROPY_RLGR1;
    std::uint16_t channel_width = 0;
    std::uint16_t channel_height = 0;
    std::uint16_t user_channel_id = 0;
    std::uint16_t io_channel_id = 0;
    // The share id of the connection: Frame Acknowledges carry it.
    std::uint32_t share_id = 0;
    std::optional<std::vector<std::uint8_t>> frame_buffers[2];
};

struct BitmapJob {
    std::vector<std::uint8_t> data;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Exclusive destination edges: the tile is clipped to them.
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;
    std::uint16_t bits_per_pixel = 0;
    bool compressed = false;
};

struct BitmapWork {
    std::vector<BitmapJob> jobs;
    std::vector<std::optional<PixelBuffer>> buffers;  // one slot per job
};

struct RfxTileJob {
    std::uint32_t y_offset = 0, y_length = 0;
    std::uint32_t cb_offset = 0, cb_length = 0;
    std::uint32_t cr_offset = 0, cr_length = 0;
    std::uint16_t x_index = 0;
    std::uint16_t y_index = 0;
    std::uint8_t quant_y = 0, quant_cb = 0, quant_cr = 0;
};

// The shared, read-only part of one RemoteFX frame.
struct RfxFrameShared {
    std::uint16_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
    std::vector<tessel::pdu::codecs::rfx::Quant> quants;
    std::vector<std::uint8_t> arena;
    std::uint16_t entropy_algorithm = tessel::pdu::codecs::rfx::ENTROPY_RLGR1;
};

struct RfxFrameWork {
    RfxFrameShared shared;
    std::vector<RfxTileJob> tiles;
    std::vector<std::optional<PixelBuffer>> buffers;  // one slot per tile
};

struct SurfaceBitsWork {
    std::vector<RfxFrameWork> frames;
    std::vector<std::uint8_t> response;  // encoded Frame Acknowledges, concatenated
};

// Logs "RDP session codec: {}, id: {}" when `codec` differs from the last one noted.
void note_codec(DecoderState& state, std::string_view codec);

// A Bitmap update body into jobs (nothing for another update kind).
[[nodiscard]] std::expected<std::optional<BitmapWork>, GraphicsError> decode_fast_path_update(
    tessel::pdu::fast_path::UpdateCode code, tessel::core::Bytes body, SessionBufferPool& pool);

// A Surface Commands update body into RemoteFX frames and acknowledgements (nothing when it
// has neither). Any failure discards the whole update.
[[nodiscard]] std::expected<std::optional<SurfaceBitsWork>, GraphicsError> decode_surface_bits(
    DecoderState& state, tessel::pdu::fast_path::UpdateCode code, tessel::core::Bytes body,
    SessionBufferPool& pool);

// One tile: none when skipped (outside the destination silently, bad quant index, arena bounds
// or entropy failure with a warning). A full 64 × 64 tile takes the slot's buffer; a partial
// one is copied out and leaves the buffer in the slot for recycling.
[[nodiscard]] std::optional<DecodedTile> decode_rfx_tile(const RfxFrameShared& frame,
                                                         const RfxTileJob& job,
                                                         std::optional<PixelBuffer>& slot);

// One bitmap to RGBA, clipped to its destination rectangle; rows missing from the data are
// zero (one warning). Errors: unsupported depths and codec failures.
[[nodiscard]] std::expected<DecodedTile, GraphicsError> bitmap_to_rgba(
    const BitmapJob& job, std::optional<PixelBuffer>& slot);

// Keeps a reassembly buffer for reuse: the first slot when `first`, else the second.
void store_frame_buffer(DecoderState& state, std::vector<std::uint8_t> buffer, bool first);

// n buffers of 16,384 bytes, popped from the pool's small list (newest first) or new.
[[nodiscard]] std::vector<std::optional<PixelBuffer>> prepare_tile_buffers(std::size_t n,
                                                                           SessionBufferPool& pool);

}  // namespace tolvarin::rdp::decoder
