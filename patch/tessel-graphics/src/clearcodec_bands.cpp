// The ClearCodec bands block: bands with a background colour and one V-bar record a column.
#include "tessel/core/try.hpp"
#include "tessel/graphics/clearcodec_units.hpp"

namespace tessel::graphics::clearcodec::bands {

namespace {
constexpr std::string_view CTX = "tessel_pdu::codecs::clearcodec::bands::decode_vbar";
constexpr std::size_t BAND_HEADER = 11;
// The top bits of a V-bar header select the record kind.
constexpr std::uint16_t VBAR_HIT_BIT = 0x8000;
constexpr std::uint16_t KIND_MASK = 0xC000;
constexpr std::uint16_t SHORT_HIT_KIND = 0x4000;

[[nodiscard]] std::expected<VBar, core::DecodeError> decode_record(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t header, src.try_read_u16("VBar"));
    if (header & VBAR_HIT_BIT) return VBarCacheHit{static_cast<std::uint16_t>(header & 0x7FFF)};
    if ((header & KIND_MASK) == SHORT_HIT_KIND) {
        TESSEL_TRY_ASSIGN(const std::uint8_t y_on, src.try_read_u8("ShortVBarCacheHit"));
        return ShortVBarCacheHit{static_cast<std::uint16_t>(header & 0x3FFF), y_on};
    }
    ShortVBarCacheMiss miss;
    miss.y_on = static_cast<std::uint8_t>(header & 0xFF);
    miss.pixel_count = static_cast<std::uint8_t>((header >> 8) & 0x3F);
    TESSEL_TRY_ASSIGN(miss.pixels,
                      src.try_read_slice("ShortVBarCacheMiss", std::size_t{miss.pixel_count} * 3));
    return miss;
}
}  // namespace

std::expected<std::vector<Band>, core::DecodeError> decode_vbar(core::Bytes bytes) {
    core::ReadCursor src{bytes};
    std::vector<Band> out;
    while (!src.is_empty()) {
        TESSEL_TRY(src.ensure("ClearCodecBand", BAND_HEADER));
        Band band;
        band.x_start = src.read_u16();
        band.x_end = src.read_u16();
        band.y_start = src.read_u16();
        band.y_end = src.read_u16();
        band.background.b = src.read_u8();
        band.background.g = src.read_u8();
        band.background.r = src.read_u8();
        if (band.x_end < band.x_start)
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "xEnd", "xEnd is below xStart"));
        if (band.y_end < band.y_start)
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "yEnd", "yEnd is below yStart"));
        if (band.height() > MAX_BAND_HEIGHT)
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "yEnd", "band height exceeds 52 rows"));
        const std::size_t columns = std::size_t{band.x_end} - band.x_start + 1;
        // Every record is at least 2 bytes: never reserve more than the data can hold.
        band.vbars.reserve(std::min(columns, src.len() / 2));
        for (std::size_t i = 0; i < columns; ++i) {
            TESSEL_TRY_ASSIGN(auto record, decode_record(src));
            band.vbars.push_back(record);
        }
        out.push_back(std::move(band));
    }
    return out;
}

}  // namespace tessel::graphics::clearcodec::bands
