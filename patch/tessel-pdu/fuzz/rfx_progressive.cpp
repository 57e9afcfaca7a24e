// Fuzz entry point: one progressive RemoteFX stream through the whole-stream parser. Every
// tile view it returns must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "tessel/pdu/codecs/rfx_progressive.hpp"

namespace {
void check(tessel::core::Bytes view, const std::uint8_t* data, std::size_t size) {
    if (!view.empty() && (view.data() < data || view.data() + view.size() > data + size))
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace p = tessel::pdu::codecs::rfx::progressive;
    auto blocks = p::decode_progressive_stream({data, size});
    if (!blocks) return 0;
    for (const auto& b : *blocks) {
        const auto* region = std::get_if<p::ProgressiveRegion>(&b);
        if (!region) continue;
        if (region->rectangles.empty() || region->quants.size() > p::MAX_QUANT) std::abort();
        for (const auto& t : region->tiles) {
            std::visit(
                [&](const auto& tile) {
                    if (tile.quant_idx_y >= region->quants.size()) std::abort();
                    if constexpr (std::is_same_v<std::decay_t<decltype(tile)>, p::TileUpgrade>) {
                        for (auto v : {tile.y_srl_data, tile.y_raw_data, tile.cb_srl_data,
                                       tile.cb_raw_data, tile.cr_srl_data, tile.cr_raw_data})
                            check(v, data, size);
                    } else {
                        for (auto v : {tile.y_data, tile.cb_data, tile.cr_data, tile.tail_data})
                            check(v, data, size);
                    }
                },
                t);
        }
    }
    return 0;
}
