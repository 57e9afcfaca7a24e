// Fuzz entry point: records (u16 little-endian length, then the bytes) fed as graphics
// pipeline channel messages to the client with the application's renderer behind it; every
// batch it produces is encoded as the web view would receive it. Surfaces, caches, the ZGFX
// history and the ClearCodec caches persist across records and inputs.
#include <cstddef>
#include <cstdint>

#include "rdp/egfx/handler.hpp"
#include "rdp/tile_batch.hpp"
#include "tessel/connector/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvarin::rdp;
    static const bool quiet = [] {
        tessel::connector::set_log_sink([](const tessel::connector::LogRecord&) {});
        return true;
    }();
    (void)quiet;
    static auto parts = egfx::EgfxRenderer::create("fuzz");
    static BufferList small{SESSION_SMALL_MAX};
    static std::vector<std::uint8_t> scratch;
    static std::uint64_t sequence = 0;
    tessel::core::ReadCursor cur{{data, size}};
    while (cur.len() >= 2) {
        const std::size_t n = cur.read_u16();
        if (n > cur.len()) break;
        (void)parts.client->process(1, cur.read_slice(n));
        while (auto batch = parts.tiles.try_recv())
            (void)encode_tile_batch(std::move(batch->tiles), small, scratch, ++sequence);
        while (parts.resets.try_recv()) {
        }
    }
    return 0;
}
