// AVC420 and AVC444 metablocks at the start of H.264 bitmap data.
#include "tessel/egfx/pdu/avc.hpp"

#include "tessel/core/try.hpp"

namespace tessel::egfx::pdu {

namespace {
constexpr std::string_view QUANT_DECODE =
    "<tessel_egfx::pdu::avc::QuantQuality as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view AVC420_DECODE =
    "<tessel_egfx::pdu::avc::Avc420BitmapStream as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view AVC444_DECODE =
    "<tessel_egfx::pdu::avc::Avc444BitmapStream as tessel_core::decode::Decode<'_>>::decode";
// A region is its rectangle (8 bytes) and its quantisation pair (2 bytes).
constexpr std::size_t REGION_SIZE = 10;
constexpr std::uint32_t STREAM_SIZE_MASK = 0x3FFF'FFFF;
constexpr std::uint32_t LC_RESERVED = 3;
}  // namespace

std::expected<QuantQuality, core::DecodeError> QuantQuality::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(QUANT_DECODE, 2));
    const std::uint8_t packed = src.read_u8();
    QuantQuality q;
    q.quantization_parameter = packed & 0x3F;
    q.progressive = (packed & 0x80) != 0;
    q.quality = src.read_u8();
    return q;
}

std::expected<Avc420BitmapStream, core::DecodeError> Avc420BitmapStream::decode(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t n, src.try_read_u32(AVC420_DECODE));
    if (src.len() / REGION_SIZE < n) {
        const std::size_t have = src.len();
        src.rewind(4);
        return std::unexpected(
            core::DecodeError::not_enough_bytes(AVC420_DECODE, have, std::size_t{n} * REGION_SIZE));
    }
    Avc420BitmapStream s;
    s.rectangles.reserve(n);
    s.quant_qual_vals.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        TESSEL_TRY_ASSIGN(auto r, Rect16::decode(src));
        s.rectangles.push_back(r);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        TESSEL_TRY_ASSIGN(auto q, QuantQuality::decode(src));
        s.quant_qual_vals.push_back(q);
    }
    s.data = src.read_remaining();
    return s;
}

std::expected<Avc444BitmapStream, core::DecodeError> Avc444BitmapStream::decode(
    core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t info, src.try_read_u32(AVC444_DECODE));
    const std::uint32_t lc = info >> 30;
    const std::size_t size1 = info & STREAM_SIZE_MASK;
    if (lc == LC_RESERVED)
        return std::unexpected(
            core::DecodeError::invalid_field(AVC444_DECODE, "encoding", "reserved encoding value"));
    Avc444BitmapStream out;
    out.encoding = static_cast<AvcEncoding>(lc);
    if (size1 == 0) {
        if (out.encoding == AvcEncoding::LumaAndChroma)
            return std::unexpected(
                core::DecodeError::invalid_field(AVC444_DECODE, "encoding", "invalid encoding"));
        core::ReadCursor rest{src.read_remaining()};
        TESSEL_TRY_ASSIGN(out.stream1, Avc420BitmapStream::decode(rest));
        return out;
    }
    TESSEL_TRY_ASSIGN(auto first_bytes, src.try_read_slice(AVC444_DECODE, size1));
    core::ReadCursor first{first_bytes};
    TESSEL_TRY_ASSIGN(out.stream1, Avc420BitmapStream::decode(first));
    core::ReadCursor rest{src.read_remaining()};
    if (out.encoding == AvcEncoding::LumaAndChroma) {
        TESSEL_TRY_ASSIGN(auto second, Avc420BitmapStream::decode(rest));
        out.stream2 = std::move(second);
    }
    return out;
}

}  // namespace tessel::egfx::pdu
