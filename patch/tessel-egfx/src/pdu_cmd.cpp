// The graphics pipeline PDUs: header, dispatch by command id, and each body in wire order.
#include "tessel/egfx/pdu/cmd.hpp"

#include <string>
#include <type_traits>

#include "tessel/connector/log.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"

namespace tessel::egfx::pdu {

namespace {

using core::DecodeError;
using core::EncodeError;
using core::ReadCursor;
using core::WriteCursor;

#define TESSEL_EGFX_DECODE_CTX(T) \
    "<tessel_egfx::pdu::cmd::" T " as tessel_core::decode::Decode<'_>>::decode"

constexpr std::string_view GFX_DECODE = TESSEL_EGFX_DECODE_CTX("GfxPdu");
constexpr std::string_view GFX_LENGTH = TESSEL_EGFX_DECODE_CTX("GfxPdu") "::{{closure}}";
constexpr std::string_view GFX_ENCODE =
    "<tessel_egfx::pdu::cmd::GfxPdu as tessel_core::encode::Encode>::encode";
constexpr std::string_view LOG_TARGET = "tessel_egfx::pdu::cmd";

template <class T>
struct Ctx;
#define TESSEL_EGFX_CTX(T)                                                     \
    template <>                                                                \
    struct Ctx<T> {                                                            \
        static constexpr std::string_view decode = TESSEL_EGFX_DECODE_CTX(#T); \
    }
TESSEL_EGFX_CTX(WireToSurface1Pdu);
TESSEL_EGFX_CTX(WireToSurface2Pdu);
TESSEL_EGFX_CTX(DeleteEncodingContextPdu);
TESSEL_EGFX_CTX(SolidFillPdu);
TESSEL_EGFX_CTX(SurfaceToSurfacePdu);
TESSEL_EGFX_CTX(SurfaceToCachePdu);
TESSEL_EGFX_CTX(CacheToSurfacePdu);
TESSEL_EGFX_CTX(EvictCacheEntryPdu);
TESSEL_EGFX_CTX(CreateSurfacePdu);
TESSEL_EGFX_CTX(DeleteSurfacePdu);
TESSEL_EGFX_CTX(StartFramePdu);
TESSEL_EGFX_CTX(EndFramePdu);
TESSEL_EGFX_CTX(FrameAcknowledgePdu);
TESSEL_EGFX_CTX(ResetGraphicsPdu);
TESSEL_EGFX_CTX(MapSurfaceToOutputPdu);
TESSEL_EGFX_CTX(CacheImportOfferPdu);
TESSEL_EGFX_CTX(CacheImportReplyPdu);
TESSEL_EGFX_CTX(CapabilitiesAdvertisePdu);
TESSEL_EGFX_CTX(CapabilitiesConfirmPdu);
TESSEL_EGFX_CTX(MapSurfaceToWindowPdu);
TESSEL_EGFX_CTX(QoeFrameAcknowledgePdu);
TESSEL_EGFX_CTX(MapSurfaceToScaledOutputPdu);
TESSEL_EGFX_CTX(MapSurfaceToScaledWindowPdu);
#undef TESSEL_EGFX_CTX

template <class T>
[[nodiscard]] std::expected<void, DecodeError> ensure_min(const ReadCursor& src) {
    return src.ensure(Ctx<T>::decode, T::MIN_BODY);
}

template <class T>
[[nodiscard]] std::expected<void, EncodeError> encode_pdu(const T& pdu, WriteCursor& dst) {
    TESSEL_TRY(dst.ensure(GFX_ENCODE, GFX_HEADER_SIZE));
    const std::size_t body = pdu.body_size();
    TESSEL_TRY(dst.ensure(GFX_ENCODE, GFX_HEADER_SIZE + body));
    TESSEL_TRY_ASSIGN(const auto length, core::cast_length<std::uint32_t>(GFX_ENCODE, "pduLength",
                                                                          GFX_HEADER_SIZE + body));
    dst.write_u16(T::CMD_ID);
    dst.write_u16(0);
    dst.write_u32(length);
    return pdu.encode_body(dst);
}

[[nodiscard]] std::expected<PixelFormat, DecodeError> read_pixel_format(std::string_view ctx,
                                                                        ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint8_t v, src.try_read_u8(ctx));
    const auto f = pixel_format_from_u8(v);
    if (!f) {
        src.rewind(1);
        return std::unexpected(
            DecodeError::invalid_field(ctx, "PixelFormat", "invalid pixel format"));
    }
    return *f;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> read_bitmap_data(
    std::string_view ctx, ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint32_t len, src.try_read_u32(ctx));
    TESSEL_TRY_ASSIGN(const auto bytes, src.try_read_slice(ctx, len));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

template <class T>
[[nodiscard]] std::expected<std::vector<T>, DecodeError> read_each(ReadCursor& src,
                                                                   std::size_t count) {
    // The elements decode one by one; the list grows only as far as the data goes.
    std::vector<T> out;
    out.reserve(std::min(count, src.len() / T::FIXED_SIZE));
    for (std::size_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto v, T::decode(src));
        out.push_back(std::move(v));
    }
    return out;
}

template <class T>
[[nodiscard]] std::expected<void, EncodeError> write_each(const std::vector<T>& items,
                                                          WriteCursor& dst) {
    for (const auto& item : items) TESSEL_TRY(item.encode(dst));
    return {};
}

// Decodes the body of the PDU whose command id is `cmd`, or nothing for an unused id.
template <std::size_t I = 0>
[[nodiscard]] std::optional<std::expected<GfxPdu, DecodeError>> decode_by_id(std::uint16_t cmd,
                                                                             ReadCursor& body) {
    if constexpr (I == std::variant_size_v<GfxPdu::Value>) {
        return std::nullopt;
    } else {
        using T = std::variant_alternative_t<I, GfxPdu::Value>;
        if (cmd != T::CMD_ID) return decode_by_id<I + 1>(cmd, body);
        auto r = T::decode_body(body);
        if (!r) return std::expected<GfxPdu, DecodeError>{std::unexpected(std::move(r).error())};
        return std::expected<GfxPdu, DecodeError>{GfxPdu{std::move(*r)}};
    }
}

}  // namespace

// ---- GfxPdu --------------------------------------------------------------------------------

std::size_t GfxPdu::size() const noexcept {
    return std::visit([](const auto& p) { return p.size(); }, value);
}

std::expected<void, EncodeError> GfxPdu::encode(WriteCursor& dst) const {
    return std::visit([&](const auto& p) { return p.encode(dst); }, value);
}

std::expected<GfxPdu, DecodeError> GfxPdu::decode(ReadCursor& src) {
    TESSEL_TRY(src.ensure(GFX_DECODE, GFX_HEADER_SIZE));
    const std::size_t start = src.pos();
    const std::uint16_t cmd = src.read_u16();
    const std::uint16_t flags = src.read_u16();
    const std::uint32_t length = src.read_u32();
    const auto undo = [&] { src.rewind(src.pos() - start); };
    if (flags != 0) {
        connector::log_record(connector::LogLevel::Warn, LOG_TARGET, "invalid GFX flag",
                              {{"flags", std::to_string(flags)}});
    }
    if (length < GFX_HEADER_SIZE) {
        undo();
        return std::unexpected(
            DecodeError::invalid_field(GFX_LENGTH, "Length", "GFX PDU length is too small"));
    }
    const std::size_t body_len = length - GFX_HEADER_SIZE;
    if (src.len() < body_len) {
        const std::size_t have = src.len();
        undo();
        return std::unexpected(DecodeError::not_enough_bytes(GFX_DECODE, have, body_len));
    }
    ReadCursor body{src.remaining().first(body_len)};
    auto decoded = decode_by_id(cmd, body);
    if (!decoded) {
        undo();
        return std::unexpected(
            DecodeError::invalid_field(GFX_DECODE, "Type", "Unknown GFX PDU type"));
    }
    if (!*decoded) {
        undo();
        return std::unexpected(std::move(*decoded).error());
    }
    // The PDU ends where pduLength says, whatever its fields used.
    src.advance(body_len);
    return std::move(**decoded);
}

// ---- bodies ------------------------------------------------------------------------------

#define TESSEL_EGFX_ENCODE(T)                                            \
    std::expected<void, EncodeError> T::encode(WriteCursor& dst) const { \
        return encode_pdu(*this, dst);                                   \
    }

TESSEL_EGFX_ENCODE(WireToSurface1Pdu)
std::size_t WireToSurface1Pdu::body_size() const noexcept {
    return 17 + bitmap_data.size();
}
std::expected<void, EncodeError> WireToSurface1Pdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto len, core::cast_length<std::uint32_t>(GFX_ENCODE, "BitmapDataLen",
                                                                       bitmap_data.size()));
    dst.write_u16(surface_id);
    dst.write_u16(static_cast<std::uint16_t>(codec_id));
    dst.write_u8(static_cast<std::uint8_t>(pixel_format));
    TESSEL_TRY(destination_rectangle.encode(dst));
    dst.write_u32(len);
    dst.write_slice(bitmap_data);
    return {};
}
std::expected<WireToSurface1Pdu, DecodeError> WireToSurface1Pdu::decode_body(ReadCursor& src) {
    constexpr auto ctx = Ctx<WireToSurface1Pdu>::decode;
    TESSEL_TRY(ensure_min<WireToSurface1Pdu>(src));
    WireToSurface1Pdu p;
    p.surface_id = src.read_u16();
    const auto codec = codec1_from_u16(src.read_u16());
    if (!codec)
        return std::unexpected(DecodeError::invalid_field(ctx, "Codec1Type", "invalid codec type"));
    p.codec_id = *codec;
    TESSEL_TRY_ASSIGN(p.pixel_format, read_pixel_format(ctx, src));
    TESSEL_TRY_ASSIGN(p.destination_rectangle, Rect16::decode(src));
    TESSEL_TRY_ASSIGN(p.bitmap_data, read_bitmap_data(ctx, src));
    return p;
}

TESSEL_EGFX_ENCODE(WireToSurface2Pdu)
std::size_t WireToSurface2Pdu::body_size() const noexcept {
    return 13 + bitmap_data.size();
}
std::expected<void, EncodeError> WireToSurface2Pdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto len, core::cast_length<std::uint32_t>(GFX_ENCODE, "BitmapDataLen",
                                                                       bitmap_data.size()));
    dst.write_u16(surface_id);
    dst.write_u16(codec_id);
    dst.write_u32(codec_context_id);
    dst.write_u8(static_cast<std::uint8_t>(pixel_format));
    dst.write_u32(len);
    dst.write_slice(bitmap_data);
    return {};
}
std::expected<WireToSurface2Pdu, DecodeError> WireToSurface2Pdu::decode_body(ReadCursor& src) {
    constexpr auto ctx = Ctx<WireToSurface2Pdu>::decode;
    TESSEL_TRY(ensure_min<WireToSurface2Pdu>(src));
    WireToSurface2Pdu p;
    p.surface_id = src.read_u16();
    p.codec_id = src.read_u16();
    if (p.codec_id != CODEC2_REMOTEFX_PROGRESSIVE)
        return std::unexpected(DecodeError::invalid_field(ctx, "Codec2Type", "invalid codec type"));
    p.codec_context_id = src.read_u32();
    TESSEL_TRY_ASSIGN(p.pixel_format, read_pixel_format(ctx, src));
    TESSEL_TRY_ASSIGN(p.bitmap_data, read_bitmap_data(ctx, src));
    return p;
}

TESSEL_EGFX_ENCODE(DeleteEncodingContextPdu)
std::size_t DeleteEncodingContextPdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> DeleteEncodingContextPdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u32(codec_context_id);
    return {};
}
std::expected<DeleteEncodingContextPdu, DecodeError> DeleteEncodingContextPdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<DeleteEncodingContextPdu>(src));
    DeleteEncodingContextPdu p;
    p.surface_id = src.read_u16();
    p.codec_context_id = src.read_u32();
    return p;
}

TESSEL_EGFX_ENCODE(SolidFillPdu)
std::size_t SolidFillPdu::body_size() const noexcept {
    return 8 + 8 * rectangles.size();
}
std::expected<void, EncodeError> SolidFillPdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n,
                      core::cast_length<std::uint16_t>(GFX_ENCODE, "nRect", rectangles.size()));
    dst.write_u16(surface_id);
    TESSEL_TRY(fill_pixel.encode(dst));
    dst.write_u16(n);
    return write_each(rectangles, dst);
}
std::expected<SolidFillPdu, DecodeError> SolidFillPdu::decode_body(ReadCursor& src) {
    constexpr auto ctx = Ctx<SolidFillPdu>::decode;
    TESSEL_TRY(ensure_min<SolidFillPdu>(src));
    SolidFillPdu p;
    p.surface_id = src.read_u16();
    TESSEL_TRY_ASSIGN(p.fill_pixel, Color::decode(src));
    const std::size_t n = src.read_u16();
    TESSEL_TRY(src.ensure(ctx, n * Rect16::FIXED_SIZE));
    TESSEL_TRY_ASSIGN(p.rectangles, read_each<Rect16>(src, n));
    return p;
}

TESSEL_EGFX_ENCODE(SurfaceToSurfacePdu)
std::size_t SurfaceToSurfacePdu::body_size() const noexcept {
    return 14 + 4 * destination_points.size();
}
std::expected<void, EncodeError> SurfaceToSurfacePdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n,
                      core::cast_length<std::uint16_t>(GFX_ENCODE, "DestinationPoints",
                                                       destination_points.size()));
    dst.write_u16(source_surface_id);
    dst.write_u16(destination_surface_id);
    TESSEL_TRY(source_rectangle.encode(dst));
    dst.write_u16(n);
    return write_each(destination_points, dst);
}
std::expected<SurfaceToSurfacePdu, DecodeError> SurfaceToSurfacePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<SurfaceToSurfacePdu>(src));
    SurfaceToSurfacePdu p;
    p.source_surface_id = src.read_u16();
    p.destination_surface_id = src.read_u16();
    TESSEL_TRY_ASSIGN(p.source_rectangle, Rect16::decode(src));
    const std::size_t n = src.read_u16();
    TESSEL_TRY_ASSIGN(p.destination_points, read_each<Point>(src, n));
    return p;
}

TESSEL_EGFX_ENCODE(SurfaceToCachePdu)
std::size_t SurfaceToCachePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> SurfaceToCachePdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u64(cache_key);
    dst.write_u16(cache_slot);
    return source_rectangle.encode(dst);
}
std::expected<SurfaceToCachePdu, DecodeError> SurfaceToCachePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<SurfaceToCachePdu>(src));
    SurfaceToCachePdu p;
    p.surface_id = src.read_u16();
    p.cache_key = src.read_u64();
    p.cache_slot = src.read_u16();
    TESSEL_TRY_ASSIGN(p.source_rectangle, Rect16::decode(src));
    return p;
}

TESSEL_EGFX_ENCODE(CacheToSurfacePdu)
std::size_t CacheToSurfacePdu::body_size() const noexcept {
    return 6 + 4 * destination_points.size();
}
std::expected<void, EncodeError> CacheToSurfacePdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n, core::cast_length<std::uint16_t>(GFX_ENCODE, "npoints",
                                                                     destination_points.size()));
    dst.write_u16(cache_slot);
    dst.write_u16(surface_id);
    dst.write_u16(n);
    return write_each(destination_points, dst);
}
std::expected<CacheToSurfacePdu, DecodeError> CacheToSurfacePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<CacheToSurfacePdu>(src));
    CacheToSurfacePdu p;
    p.cache_slot = src.read_u16();
    p.surface_id = src.read_u16();
    const std::size_t n = src.read_u16();
    TESSEL_TRY_ASSIGN(p.destination_points, read_each<Point>(src, n));
    return p;
}

TESSEL_EGFX_ENCODE(EvictCacheEntryPdu)
std::size_t EvictCacheEntryPdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> EvictCacheEntryPdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(cache_slot);
    return {};
}
std::expected<EvictCacheEntryPdu, DecodeError> EvictCacheEntryPdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<EvictCacheEntryPdu>(src));
    return EvictCacheEntryPdu{src.read_u16()};
}

TESSEL_EGFX_ENCODE(CreateSurfacePdu)
std::size_t CreateSurfacePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> CreateSurfacePdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u16(width);
    dst.write_u16(height);
    dst.write_u8(static_cast<std::uint8_t>(pixel_format));
    return {};
}
std::expected<CreateSurfacePdu, DecodeError> CreateSurfacePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<CreateSurfacePdu>(src));
    CreateSurfacePdu p;
    p.surface_id = src.read_u16();
    p.width = src.read_u16();
    p.height = src.read_u16();
    TESSEL_TRY_ASSIGN(p.pixel_format, read_pixel_format(Ctx<CreateSurfacePdu>::decode, src));
    return p;
}

TESSEL_EGFX_ENCODE(DeleteSurfacePdu)
std::size_t DeleteSurfacePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> DeleteSurfacePdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    return {};
}
std::expected<DeleteSurfacePdu, DecodeError> DeleteSurfacePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<DeleteSurfacePdu>(src));
    return DeleteSurfacePdu{src.read_u16()};
}

TESSEL_EGFX_ENCODE(StartFramePdu)
std::size_t StartFramePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> StartFramePdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY(timestamp.encode(dst));
    dst.write_u32(frame_id);
    return {};
}
std::expected<StartFramePdu, DecodeError> StartFramePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<StartFramePdu>(src));
    StartFramePdu p;
    p.timestamp = Timestamp::from_u32(src.read_u32());
    p.frame_id = src.read_u32();
    return p;
}

TESSEL_EGFX_ENCODE(EndFramePdu)
std::size_t EndFramePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> EndFramePdu::encode_body(WriteCursor& dst) const {
    dst.write_u32(frame_id);
    return {};
}
std::expected<EndFramePdu, DecodeError> EndFramePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<EndFramePdu>(src));
    return EndFramePdu{src.read_u32()};
}

TESSEL_EGFX_ENCODE(FrameAcknowledgePdu)
std::size_t FrameAcknowledgePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> FrameAcknowledgePdu::encode_body(WriteCursor& dst) const {
    dst.write_u32(queue_depth.to_u32());
    dst.write_u32(frame_id);
    dst.write_u32(total_frames_decoded);
    return {};
}
std::expected<FrameAcknowledgePdu, DecodeError> FrameAcknowledgePdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<FrameAcknowledgePdu>(src));
    FrameAcknowledgePdu p;
    p.queue_depth = QueueDepth::from_u32(src.read_u32());
    p.frame_id = src.read_u32();
    p.total_frames_decoded = src.read_u32();
    return p;
}

TESSEL_EGFX_ENCODE(ResetGraphicsPdu)
std::size_t ResetGraphicsPdu::body_size() const noexcept {
    return TOTAL_SIZE - GFX_HEADER_SIZE;
}
std::expected<void, EncodeError> ResetGraphicsPdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n,
                      core::cast_length<std::uint32_t>(GFX_ENCODE, "nMonitors", monitors.size()));
    const std::size_t used = 12 + monitors.size() * tessel::pdu::gcc::Monitor::FIXED_SIZE;
    if (used > body_size())
        return std::unexpected(
            EncodeError::invalid_field(GFX_ENCODE, "nMonitors", "too many elements"));
    dst.write_u32(width);
    dst.write_u32(height);
    dst.write_u32(n);
    TESSEL_TRY(write_each(monitors, dst));
    return core::write_padding(dst, body_size() - used);
}
std::expected<ResetGraphicsPdu, DecodeError> ResetGraphicsPdu::decode_body(ReadCursor& src) {
    constexpr auto ctx = Ctx<ResetGraphicsPdu>::decode;
    TESSEL_TRY(ensure_min<ResetGraphicsPdu>(src));
    ResetGraphicsPdu p;
    p.width = src.read_u32();
    if (p.width >= MAX_SIDE_EXCLUSIVE)
        return std::unexpected(
            DecodeError::invalid_field(ctx, "width", "invalid reset graphics width"));
    p.height = src.read_u32();
    if (p.height >= MAX_SIDE_EXCLUSIVE)
        return std::unexpected(
            DecodeError::invalid_field(ctx, "height", "invalid reset graphics height"));
    const std::uint32_t n = src.read_u32();
    if (n > MAX_MONITORS)
        return std::unexpected(DecodeError::invalid_field(ctx, "monitor_count",
                                                          "invalid reset graphics monitor count"));
    TESSEL_TRY_ASSIGN(p.monitors, read_each<tessel::pdu::gcc::Monitor>(src, n));
    return p;
}

TESSEL_EGFX_ENCODE(MapSurfaceToOutputPdu)
std::size_t MapSurfaceToOutputPdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> MapSurfaceToOutputPdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u16(0);
    dst.write_u32(output_origin_x);
    dst.write_u32(output_origin_y);
    return {};
}
std::expected<MapSurfaceToOutputPdu, DecodeError> MapSurfaceToOutputPdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<MapSurfaceToOutputPdu>(src));
    MapSurfaceToOutputPdu p;
    p.surface_id = src.read_u16();
    src.advance(2);
    p.output_origin_x = src.read_u32();
    p.output_origin_y = src.read_u32();
    return p;
}

TESSEL_EGFX_ENCODE(CacheImportOfferPdu)
std::size_t CacheImportOfferPdu::body_size() const noexcept {
    return 2 + CacheEntryMetadata::FIXED_SIZE * cache_entries.size();
}
std::expected<void, EncodeError> CacheImportOfferPdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n,
                      core::cast_length<std::uint16_t>(GFX_ENCODE, "Count", cache_entries.size()));
    dst.write_u16(n);
    return write_each(cache_entries, dst);
}
std::expected<CacheImportOfferPdu, DecodeError> CacheImportOfferPdu::decode_body(ReadCursor& src) {
    TESSEL_TRY(ensure_min<CacheImportOfferPdu>(src));
    const std::size_t n = src.read_u16();
    CacheImportOfferPdu p;
    TESSEL_TRY_ASSIGN(p.cache_entries, read_each<CacheEntryMetadata>(src, n));
    return p;
}

TESSEL_EGFX_ENCODE(CacheImportReplyPdu)
std::size_t CacheImportReplyPdu::body_size() const noexcept {
    return 2 + 2 * cache_slots.size();
}
std::expected<void, EncodeError> CacheImportReplyPdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n,
                      core::cast_length<std::uint16_t>(GFX_ENCODE, "Count", cache_slots.size()));
    dst.write_u16(n);
    for (const auto slot : cache_slots) dst.write_u16(slot);
    return {};
}
std::expected<CacheImportReplyPdu, DecodeError> CacheImportReplyPdu::decode_body(ReadCursor& src) {
    constexpr auto ctx = Ctx<CacheImportReplyPdu>::decode;
    TESSEL_TRY(ensure_min<CacheImportReplyPdu>(src));
    const std::size_t n = src.read_u16();
    TESSEL_TRY(src.ensure(ctx, 2 * n));
    CacheImportReplyPdu p;
    p.cache_slots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) p.cache_slots.push_back(src.read_u16());
    return p;
}

TESSEL_EGFX_ENCODE(CapabilitiesAdvertisePdu)
std::size_t CapabilitiesAdvertisePdu::body_size() const noexcept {
    std::size_t n = 2;
    for (const auto& set : capability_sets) n += set.size();
    return n;
}
std::expected<void, EncodeError> CapabilitiesAdvertisePdu::encode_body(WriteCursor& dst) const {
    TESSEL_TRY_ASSIGN(const auto n, core::cast_length<std::uint16_t>(GFX_ENCODE, "Count",
                                                                     capability_sets.size()));
    dst.write_u16(n);
    return write_each(capability_sets, dst);
}
std::expected<CapabilitiesAdvertisePdu, DecodeError> CapabilitiesAdvertisePdu::decode_body(
    ReadCursor& src) {
    constexpr auto ctx = Ctx<CapabilitiesAdvertisePdu>::decode;
    TESSEL_TRY(ensure_min<CapabilitiesAdvertisePdu>(src));
    const std::size_t n = src.read_u16();
    TESSEL_TRY(src.ensure(ctx, CapabilitySet::HEADER_SIZE * n));
    CapabilitiesAdvertisePdu p;
    p.capability_sets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        TESSEL_TRY_ASSIGN(auto set, CapabilitySet::decode(src));
        p.capability_sets.push_back(std::move(set));
    }
    return p;
}

TESSEL_EGFX_ENCODE(CapabilitiesConfirmPdu)
std::size_t CapabilitiesConfirmPdu::body_size() const noexcept {
    return capability_set.size();
}
std::expected<void, EncodeError> CapabilitiesConfirmPdu::encode_body(WriteCursor& dst) const {
    return capability_set.encode(dst);
}
std::expected<CapabilitiesConfirmPdu, DecodeError> CapabilitiesConfirmPdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<CapabilitiesConfirmPdu>(src));
    TESSEL_TRY_ASSIGN(auto set, CapabilitySet::decode(src));
    return CapabilitiesConfirmPdu{std::move(set)};
}

TESSEL_EGFX_ENCODE(MapSurfaceToWindowPdu)
std::size_t MapSurfaceToWindowPdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> MapSurfaceToWindowPdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u64(window_id);
    dst.write_u32(mapped_width);
    dst.write_u32(mapped_height);
    return {};
}
std::expected<MapSurfaceToWindowPdu, DecodeError> MapSurfaceToWindowPdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<MapSurfaceToWindowPdu>(src));
    MapSurfaceToWindowPdu p;
    p.surface_id = src.read_u16();
    p.window_id = src.read_u64();
    p.mapped_width = src.read_u32();
    p.mapped_height = src.read_u32();
    return p;
}

TESSEL_EGFX_ENCODE(QoeFrameAcknowledgePdu)
std::size_t QoeFrameAcknowledgePdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> QoeFrameAcknowledgePdu::encode_body(WriteCursor& dst) const {
    dst.write_u32(frame_id);
    dst.write_u32(timestamp);
    dst.write_u16(time_diff_se);
    dst.write_u16(time_diff_edr);
    return {};
}
std::expected<QoeFrameAcknowledgePdu, DecodeError> QoeFrameAcknowledgePdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<QoeFrameAcknowledgePdu>(src));
    QoeFrameAcknowledgePdu p;
    p.frame_id = src.read_u32();
    p.timestamp = src.read_u32();
    p.time_diff_se = src.read_u16();
    p.time_diff_edr = src.read_u16();
    return p;
}

TESSEL_EGFX_ENCODE(MapSurfaceToScaledOutputPdu)
std::size_t MapSurfaceToScaledOutputPdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> MapSurfaceToScaledOutputPdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u16(0);
    dst.write_u32(output_origin_x);
    dst.write_u32(output_origin_y);
    dst.write_u32(target_width);
    dst.write_u32(target_height);
    return {};
}
std::expected<MapSurfaceToScaledOutputPdu, DecodeError> MapSurfaceToScaledOutputPdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<MapSurfaceToScaledOutputPdu>(src));
    MapSurfaceToScaledOutputPdu p;
    p.surface_id = src.read_u16();
    src.advance(2);
    p.output_origin_x = src.read_u32();
    p.output_origin_y = src.read_u32();
    p.target_width = src.read_u32();
    p.target_height = src.read_u32();
    return p;
}

TESSEL_EGFX_ENCODE(MapSurfaceToScaledWindowPdu)
std::size_t MapSurfaceToScaledWindowPdu::body_size() const noexcept {
    return MIN_BODY;
}
std::expected<void, EncodeError> MapSurfaceToScaledWindowPdu::encode_body(WriteCursor& dst) const {
    dst.write_u16(surface_id);
    dst.write_u64(window_id);
    dst.write_u32(mapped_width);
    dst.write_u32(mapped_height);
    dst.write_u32(target_width);
    dst.write_u32(target_height);
    return {};
}
std::expected<MapSurfaceToScaledWindowPdu, DecodeError> MapSurfaceToScaledWindowPdu::decode_body(
    ReadCursor& src) {
    TESSEL_TRY(ensure_min<MapSurfaceToScaledWindowPdu>(src));
    MapSurfaceToScaledWindowPdu p;
    p.surface_id = src.read_u16();
    p.window_id = src.read_u64();
    p.mapped_width = src.read_u32();
    p.mapped_height = src.read_u32();
    p.target_width = src.read_u32();
    p.target_height = src.read_u32();
    return p;
}

}  // namespace tessel::egfx::pdu
