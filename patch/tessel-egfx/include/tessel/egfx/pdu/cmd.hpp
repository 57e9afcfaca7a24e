// The 23 graphics pipeline PDUs (RDPGFX_HEADER plus body) and their union `GfxPdu`.
//
// Every PDU type can be encoded on its own: `encode` writes the 8-byte header and the body,
// `size` is the full length. `decode_body` reads the body that follows a header from a cursor
// limited to that body (GfxPdu::decode does the limiting); bytes the body does not use are
// left in that cursor and skipped by GfxPdu::decode, so the next PDU starts where pduLength
// says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/egfx/pdu/caps.hpp"
#include "tessel/egfx/pdu/common.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"

namespace tessel::egfx::pdu {

inline constexpr std::size_t GFX_HEADER_SIZE = 8;

#define TESSEL_EGFX_PDU_MEMBERS(Type, cmd, min_body)                                           \
    static constexpr std::uint16_t CMD_ID = cmd;                                               \
    static constexpr std::size_t MIN_BODY = min_body;                                          \
    [[nodiscard]] std::string_view name() const noexcept {                                     \
        return "RDPGFX_HEADER";                                                                \
    }                                                                                          \
    [[nodiscard]] std::size_t body_size() const noexcept;                                      \
    [[nodiscard]] std::size_t size() const noexcept {                                          \
        return GFX_HEADER_SIZE + body_size();                                                  \
    }                                                                                          \
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const; \
    [[nodiscard]] std::expected<void, core::EncodeError> encode_body(core::WriteCursor& dst)   \
        const;                                                                                 \
    [[nodiscard]] static std::expected<Type, core::DecodeError> decode_body(                   \
        core::ReadCursor& src);                                                                \
    bool operator==(const Type&) const = default

struct WireToSurface1Pdu {
    std::uint16_t surface_id = 0;
    Codec1Type codec_id = Codec1Type::Uncompressed;
    PixelFormat pixel_format = PixelFormat::XRgb;
    Rect16 destination_rectangle;
    std::vector<std::uint8_t> bitmap_data;  // copied out of the message
    TESSEL_EGFX_PDU_MEMBERS(WireToSurface1Pdu, 0x0001, 17);
};

struct WireToSurface2Pdu {
    std::uint16_t surface_id = 0;
    std::uint16_t codec_id = CODEC2_REMOTEFX_PROGRESSIVE;
    std::uint32_t codec_context_id = 0;
    PixelFormat pixel_format = PixelFormat::XRgb;
    std::vector<std::uint8_t> bitmap_data;
    TESSEL_EGFX_PDU_MEMBERS(WireToSurface2Pdu, 0x0002, 13);
};

struct DeleteEncodingContextPdu {
    std::uint16_t surface_id = 0;
    std::uint32_t codec_context_id = 0;
    TESSEL_EGFX_PDU_MEMBERS(DeleteEncodingContextPdu, 0x0003, 6);
};

struct SolidFillPdu {
    std::uint16_t surface_id = 0;
    Color fill_pixel;
    std::vector<Rect16> rectangles;
    TESSEL_EGFX_PDU_MEMBERS(SolidFillPdu, 0x0004, 8);
};

struct SurfaceToSurfacePdu {
    std::uint16_t source_surface_id = 0;
    std::uint16_t destination_surface_id = 0;
    Rect16 source_rectangle;
    std::vector<Point> destination_points;
    TESSEL_EGFX_PDU_MEMBERS(SurfaceToSurfacePdu, 0x0005, 14);
};

struct SurfaceToCachePdu {
    std::uint16_t surface_id = 0;
    std::uint64_t cache_key = 0;
    std::uint16_t cache_slot = 0;
    Rect16 source_rectangle;
    TESSEL_EGFX_PDU_MEMBERS(SurfaceToCachePdu, 0x0006, 20);
};

struct CacheToSurfacePdu {
    std::uint16_t cache_slot = 0;
    std::uint16_t surface_id = 0;
    std::vector<Point> destination_points;
    TESSEL_EGFX_PDU_MEMBERS(CacheToSurfacePdu, 0x0007, 6);
};

struct EvictCacheEntryPdu {
    std::uint16_t cache_slot = 0;
    TESSEL_EGFX_PDU_MEMBERS(EvictCacheEntryPdu, 0x0008, 2);
};

struct CreateSurfacePdu {
    std::uint16_t surface_id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    PixelFormat pixel_format = PixelFormat::XRgb;
    TESSEL_EGFX_PDU_MEMBERS(CreateSurfacePdu, 0x0009, 7);
};

struct DeleteSurfacePdu {
    std::uint16_t surface_id = 0;
    TESSEL_EGFX_PDU_MEMBERS(DeleteSurfacePdu, 0x000A, 2);
};

struct StartFramePdu {
    Timestamp timestamp;
    std::uint32_t frame_id = 0;
    TESSEL_EGFX_PDU_MEMBERS(StartFramePdu, 0x000B, 8);
};

struct EndFramePdu {
    std::uint32_t frame_id = 0;
    TESSEL_EGFX_PDU_MEMBERS(EndFramePdu, 0x000C, 4);
};

struct FrameAcknowledgePdu {
    QueueDepth queue_depth;
    std::uint32_t frame_id = 0;
    std::uint32_t total_frames_decoded = 0;
    TESSEL_EGFX_PDU_MEMBERS(FrameAcknowledgePdu, 0x000D, 12);
};

// Always 340 bytes on the wire: the monitors are followed by zero padding.
struct ResetGraphicsPdu {
    static constexpr std::size_t TOTAL_SIZE = 340;
    // Width and height must stay below this; at most 16 monitors.
    static constexpr std::uint32_t MAX_SIDE_EXCLUSIVE = 32'767;
    static constexpr std::uint32_t MAX_MONITORS = 16;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<tessel::pdu::gcc::Monitor> monitors;
    TESSEL_EGFX_PDU_MEMBERS(ResetGraphicsPdu, 0x000E, 12);
};

struct MapSurfaceToOutputPdu {
    std::uint16_t surface_id = 0;
    std::uint32_t output_origin_x = 0;
    std::uint32_t output_origin_y = 0;
    TESSEL_EGFX_PDU_MEMBERS(MapSurfaceToOutputPdu, 0x000F, 12);
};

struct CacheImportOfferPdu {
    std::vector<CacheEntryMetadata> cache_entries;
    TESSEL_EGFX_PDU_MEMBERS(CacheImportOfferPdu, 0x0010, 2);
};

struct CacheImportReplyPdu {
    std::vector<std::uint16_t> cache_slots;
    TESSEL_EGFX_PDU_MEMBERS(CacheImportReplyPdu, 0x0011, 2);
};

struct CapabilitiesAdvertisePdu {
    std::vector<CapabilitySet> capability_sets;
    TESSEL_EGFX_PDU_MEMBERS(CapabilitiesAdvertisePdu, 0x0012, 2);
};

struct CapabilitiesConfirmPdu {
    CapabilitySet capability_set;
    TESSEL_EGFX_PDU_MEMBERS(CapabilitiesConfirmPdu, 0x0013, 8);
};

struct MapSurfaceToWindowPdu {
    std::uint16_t surface_id = 0;
    std::uint64_t window_id = 0;
    std::uint32_t mapped_width = 0;
    std::uint32_t mapped_height = 0;
    TESSEL_EGFX_PDU_MEMBERS(MapSurfaceToWindowPdu, 0x0015, 18);
};

struct QoeFrameAcknowledgePdu {
    std::uint32_t frame_id = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t time_diff_se = 0;
    std::uint16_t time_diff_edr = 0;
    TESSEL_EGFX_PDU_MEMBERS(QoeFrameAcknowledgePdu, 0x0016, 12);
};

struct MapSurfaceToScaledOutputPdu {
    std::uint16_t surface_id = 0;
    std::uint32_t output_origin_x = 0;
    std::uint32_t output_origin_y = 0;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    TESSEL_EGFX_PDU_MEMBERS(MapSurfaceToScaledOutputPdu, 0x0017, 20);
};

struct MapSurfaceToScaledWindowPdu {
    std::uint16_t surface_id = 0;
    std::uint64_t window_id = 0;
    std::uint32_t mapped_width = 0;
    std::uint32_t mapped_height = 0;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    TESSEL_EGFX_PDU_MEMBERS(MapSurfaceToScaledWindowPdu, 0x0018, 26);
};

#undef TESSEL_EGFX_PDU_MEMBERS

// One PDU of any type, in command-id order (0x0014 is unused).
struct GfxPdu {
    using Value =
        std::variant<WireToSurface1Pdu, WireToSurface2Pdu, DeleteEncodingContextPdu, SolidFillPdu,
                     SurfaceToSurfacePdu, SurfaceToCachePdu, CacheToSurfacePdu, EvictCacheEntryPdu,
                     CreateSurfacePdu, DeleteSurfacePdu, StartFramePdu, EndFramePdu,
                     FrameAcknowledgePdu, ResetGraphicsPdu, MapSurfaceToOutputPdu,
                     CacheImportOfferPdu, CacheImportReplyPdu, CapabilitiesAdvertisePdu,
                     CapabilitiesConfirmPdu, MapSurfaceToWindowPdu, QoeFrameAcknowledgePdu,
                     MapSurfaceToScaledOutputPdu, MapSurfaceToScaledWindowPdu>;
    Value value;

    [[nodiscard]] std::string_view name() const noexcept { return "RDPGFX_HEADER"; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Reads one header and the body it announces. The PDU ends where pduLength says: a
    // pduLength below 8 is InvalidField "Length"; one past the data is NotEnoughBytes (the
    // bytes left against pduLength - 8); a body shorter than its fields fails in the field's
    // decoder; trailing bytes inside the body are skipped. A non-zero flags word is logged as
    // a warning and otherwise ignored.
    [[nodiscard]] static std::expected<GfxPdu, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const GfxPdu&) const = default;
};

}  // namespace tessel::egfx::pdu
