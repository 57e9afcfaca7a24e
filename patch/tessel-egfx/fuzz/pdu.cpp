// Fuzz entry point: a chunk of graphics pipeline PDUs decoded until the first error; every
// decoded PDU is encoded again and must decode to itself. AVC metablocks are tried on the
// bitmap data of WireToSurface1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessel/core/codec.hpp"
#include "tessel/egfx/pdu/avc.hpp"
#include "tessel/egfx/pdu/cmd.hpp"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::ReadCursor cur{{data, size}};
    while (!cur.is_empty()) {
        auto pdu = egfx::pdu::GfxPdu::decode(cur);
        if (!pdu) break;
        if (const auto* w = std::get_if<egfx::pdu::WireToSurface1Pdu>(&pdu->value)) {
            core::ReadCursor a{w->bitmap_data};
            (void)egfx::pdu::Avc420BitmapStream::decode(a);
            core::ReadCursor b{w->bitmap_data};
            (void)egfx::pdu::Avc444BitmapStream::decode(b);
        }
        auto bytes = core::encode_vec(*pdu);
        if (!bytes) continue;  // a StartFrame timestamp with out-of-range fields, for one
        core::ReadCursor again{*bytes};
        auto back = egfx::pdu::GfxPdu::decode(again);
        if (!back || !(*back == *pdu)) std::abort();
    }
    return 0;
}
