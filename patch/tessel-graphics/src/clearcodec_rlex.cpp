// The RLEX subcodec data: a palette and runs of one colour followed by a suite of palette
// entries.
#include <bit>

#include "tessel/core/try.hpp"
#include "tessel/graphics/clearcodec_units.hpp"

namespace tessel::graphics::clearcodec::rlex {

namespace {
constexpr std::string_view CTX = "tessel_pdu::codecs::clearcodec::rlex::decode_rlex";
// Run lengths escape to wider fields: 0xFF announces 2 bytes, 0xFFFF then 4.
constexpr std::uint8_t RUN_ESCAPE_1 = 0xFF;
constexpr std::uint16_t RUN_ESCAPE_2 = 0xFFFF;
}  // namespace

std::expected<RlexData, core::DecodeError> decode_rlex(core::Bytes bytes) {
    core::ReadCursor src{bytes};
    TESSEL_TRY_ASSIGN(const std::uint8_t count, src.try_read_u8(CTX));
    if (count == 0)
        return std::unexpected(
            core::DecodeError::invalid_field(CTX, "paletteCount", "palette count is 0"));
    if (count > MAX_PALETTE)
        return std::unexpected(
            core::DecodeError::invalid_field(CTX, "paletteCount", "palette count exceeds 127"));
    RlexData out;
    TESSEL_TRY(src.ensure("RlexPalette", std::size_t{count} * 3));
    out.palette.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Bgr c;
        c.b = src.read_u8();
        c.g = src.read_u8();
        c.r = src.read_u8();
        out.palette.push_back(c);
    }
    // The stop index takes as many bits as the largest palette index needs; the suite depth
    // the rest of the byte.
    const int index_bits = std::bit_width(static_cast<unsigned>(count - 1));
    const unsigned index_mask = (1u << index_bits) - 1;
    while (!src.is_empty()) {
        TESSEL_TRY(src.ensure("RlexSegment", 2));
        const std::uint8_t packed = src.read_u8();
        Segment s;
        s.stop_index = static_cast<std::uint8_t>(packed & index_mask);
        const unsigned depth = static_cast<unsigned>(packed) >> index_bits;
        std::uint32_t run = src.read_u8();
        if (run == RUN_ESCAPE_1) {
            TESSEL_TRY_ASSIGN(run, src.try_read_u16("RlexSegment"));
            if (run == RUN_ESCAPE_2) {
                TESSEL_TRY_ASSIGN(run, src.try_read_u32("RlexSegment"));
            }
        }
        if (s.stop_index >= count)
            return std::unexpected(
                core::DecodeError::invalid_field(CTX, "stopIndex", "stop index exceeds palette"));
        if (depth > s.stop_index)
            return std::unexpected(core::DecodeError::invalid_field(
                CTX, "suiteDepth", "suite depth exceeds stop index"));
        s.start_index = static_cast<std::uint8_t>(s.stop_index - depth);
        s.run_length = run;
        out.segments.push_back(s);
    }
    return out;
}

}  // namespace tessel::graphics::clearcodec::rlex
