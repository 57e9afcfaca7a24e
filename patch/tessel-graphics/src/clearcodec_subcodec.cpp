// The ClearCodec subcodec block: rectangular regions, each raw, NSCodec or RLEX.
#include "tessel/core/try.hpp"
#include "tessel/graphics/clearcodec_units.hpp"

namespace tessel::graphics::clearcodec::subcodec {

namespace {
constexpr std::string_view CTX = "tessel_pdu::codecs::clearcodec::subcodec::decode_subcodecs";
constexpr std::size_t REGION_HEADER = 13;
}  // namespace

std::optional<SubcodecId> subcodec_id_from_u8(std::uint8_t v) noexcept {
    if (v <= 2) return static_cast<SubcodecId>(v);
    return std::nullopt;
}

std::expected<std::vector<Region>, core::DecodeError> decode_subcodecs(core::Bytes bytes) {
    core::ReadCursor src{bytes};
    std::vector<Region> out;
    while (src.len() >= REGION_HEADER) {
        Region r;
        r.x_start = src.read_u16();
        r.y_start = src.read_u16();
        r.width = src.read_u16();
        r.height = src.read_u16();
        const std::uint32_t count = src.read_u32();
        const auto id = subcodec_id_from_u8(src.read_u8());
        if (!id)
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "subCodecId", "unknown subcodec ID"));
        r.id = *id;
        TESSEL_TRY_ASSIGN(r.data, src.try_read_slice("ClearCodecSubcodec", count));
        out.push_back(r);
    }
    return out;
}

}  // namespace tessel::graphics::clearcodec::subcodec
