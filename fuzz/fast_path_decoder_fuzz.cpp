// Fuzz entry point: the session's fast-path decoder. The first byte picks the update (even:
// Bitmap, odd: Surface Commands), the rest is its body; every job the parse phase makes is then
// decoded, as the session would.
#include <cstddef>
#include <cstdint>

#include "rdp/decoder/decoder.hpp"

using namespace tolvarin::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const tessel::core::Bytes body{data + 1, size - 1};
    SessionBufferPool pool;
    if (data[0] % 2 == 0) {
        auto work = decoder::decode_fast_path_update(tessel::pdu::fast_path::UpdateCode::Bitmap,
                                                     body, pool);
        if (!work || !*work) return 0;
        for (std::size_t i = 0; i < (*work)->jobs.size(); ++i) {
            auto tile = decoder::bitmap_to_rgba((*work)->jobs[i], (*work)->buffers[i]);
            if (tile && tile->pixels.size() != std::size_t{tile->width} * tile->height * 4) {
                __builtin_trap();
            }
        }
        return 0;
    }
    decoder::DecoderState state;
    state.user_channel_id = 1007;
    state.io_channel_id = 1003;
    auto work = decoder::decode_surface_bits(
        state, tessel::pdu::fast_path::UpdateCode::SurfaceCommands, body, pool);
    if (!work || !*work) return 0;
    for (auto& frame : (*work)->frames) {
        for (std::size_t i = 0; i < frame.tiles.size(); ++i) {
            (void)decoder::decode_rfx_tile(frame.shared, frame.tiles[i], frame.buffers[i]);
        }
    }
    return 0;
}
