// Share Control and Share Data headers with the PDUs they carry: Demand Active, Confirm
// Active, Deactivate All and the Share Data PDUs. `encode_share_control` writes one whole
// frame (TPKT, X.224 Data, MCS Send Data Request, Share Control PDU) for the I/O channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/pdu/autodetect.hpp"
#include "tessel/pdu/frame_ack.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"
#include "tessel/pdu/rdp/client_info.hpp"
#include "tessel/pdu/rdp/finalization_messages.hpp"

namespace tessel::pdu::rdp {

// pduType of the Share Control header (without the version bits 0x10).
enum class ShareControlPduType : std::uint16_t {
    DemandActive = 0x1,
    ConfirmActive = 0x3,
    DeactivateAll = 0x6,
    Data = 0x7,
    ServerRedirect = 0xA,
};
inline constexpr std::uint16_t SHARE_CONTROL_VERSION = 0x10;

// Share Data pduType2 values.
enum class ShareDataPduType : std::uint8_t {
    Update = 0x02,
    Control = 0x14,
    Pointer = 0x1B,
    Input = 0x1C,
    Synchronize = 0x1F,
    RefreshRectangle = 0x21,
    PlaySound = 0x22,
    SuppressOutput = 0x23,
    ShutdownRequest = 0x24,
    ShutdownDenied = 0x25,
    SaveSessionInfo = 0x26,
    FontList = 0x27,
    FontMap = 0x28,
    SetKeyboardIndicators = 0x29,
    BitmapCachePersistentList = 0x2B,
    BitmapCacheError = 0x2C,
    SetKeyboardImeStatus = 0x2D,
    OffscreenCacheError = 0x2E,
    SetErrorInfo = 0x2F,
    DrawNineGridError = 0x30,
    DrawGdiPlusError = 0x31,
    ArcStatus = 0x32,
    StatusInfo = 0x36,
    MonitorLayout = 0x37,
    FrameAcknowledge = 0x38,
    AutoDetect = 0x3B,
};

// A Share Data PDU whose body this layer keeps as bytes (owned); the session layer decodes
// the ones it uses (updates, pointers, monitor layout).
template <ShareDataPduType Kind, bool FromServer = true>
struct RawShareData {
    static constexpr ShareDataPduType KIND = Kind;
    std::vector<std::uint8_t> data;
    bool operator==(const RawShareData&) const = default;
};

using MonitorLayoutPdu = RawShareData<ShareDataPduType::MonitorLayout>;
using InputEventPdu = RawShareData<ShareDataPduType::Input, false>;
using SuppressOutputPdu = RawShareData<ShareDataPduType::SuppressOutput, false>;
using RefreshRectanglePdu = RawShareData<ShareDataPduType::RefreshRectangle, false>;
using UpdatePdu = RawShareData<ShareDataPduType::Update>;
using PointerPdu = RawShareData<ShareDataPduType::Pointer>;
using PlaySoundPdu = RawShareData<ShareDataPduType::PlaySound>;
using SetKeyboardIndicatorsPdu = RawShareData<ShareDataPduType::SetKeyboardIndicators>;
using BitmapCachePersistentListPdu =
    RawShareData<ShareDataPduType::BitmapCachePersistentList, false>;
using BitmapCacheErrorPdu = RawShareData<ShareDataPduType::BitmapCacheError>;
using SetKeyboardImeStatusPdu = RawShareData<ShareDataPduType::SetKeyboardImeStatus>;
using OffscreenCacheErrorPdu = RawShareData<ShareDataPduType::OffscreenCacheError>;
using DrawNineGridErrorPdu = RawShareData<ShareDataPduType::DrawNineGridError>;
using DrawGdiPlusErrorPdu = RawShareData<ShareDataPduType::DrawGdiPlusError>;
using ArcStatusPdu = RawShareData<ShareDataPduType::ArcStatus>;
using StatusInfoPdu = RawShareData<ShareDataPduType::StatusInfo>;

struct ShareDataPdu {
    // In the order of their short names (see name()).
    std::variant<SynchronizePdu, ControlPdu, FontPdu /*list*/, FontPdu /*map*/, MonitorLayoutPdu,
                 SaveSessionInfoPdu, pdu::FrameAcknowledgePdu, ServerSetErrorInfoPdu, InputEventPdu,
                 ShutdownRequestPdu, ShutdownDeniedPdu, SuppressOutputPdu, RefreshRectanglePdu,
                 UpdatePdu, PointerPdu, PlaySoundPdu, SetKeyboardIndicatorsPdu,
                 BitmapCachePersistentListPdu, BitmapCacheErrorPdu, SetKeyboardImeStatusPdu,
                 OffscreenCacheErrorPdu, DrawNineGridErrorPdu, DrawGdiPlusErrorPdu, ArcStatusPdu,
                 StatusInfoPdu, autodetect::AutoDetectRequest, autodetect::AutoDetectResponse>
        body;

    static ShareDataPdu font_list(FontPdu f) { return {decltype(body){std::in_place_index<2>, f}}; }
    static ShareDataPdu font_map(FontPdu f) { return {decltype(body){std::in_place_index<3>, f}}; }
    [[nodiscard]] bool is_font_list() const noexcept { return body.index() == 2; }
    [[nodiscard]] bool is_font_map() const noexcept { return body.index() == 3; }

    [[nodiscard]] ShareDataPduType pdu_type() const noexcept;
    // "Synchronize PDU", "Control PDU", "FontList PDU", "Font Map PDU", ...
    [[nodiscard]] std::string_view name() const noexcept;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // The body of `type` from all the bytes of `src`. An unknown type is InvalidField
    // "pduType2", "unknown share data PDU type"; Auto-Detect decodes as the request (a
    // server-to-client message), which this side never encodes (Other "not encodable").
    [[nodiscard]] static std::expected<ShareDataPdu, core::DecodeError> decode(
        ShareDataPduType type, core::ReadCursor& src);
};

enum class StreamPriority : std::uint8_t { Undefined = 0, Low = 1, Medium = 2, High = 4 };

// compressedType: low four bits the bulk type, high bits the flags.
struct CompressionFlags {
    static constexpr std::uint8_t COMPRESSED = 0x20;
    static constexpr std::uint8_t AT_FRONT = 0x40;
    static constexpr std::uint8_t FLUSHED = 0x80;
    std::uint8_t bits = 0;
    bool operator==(const CompressionFlags&) const = default;
};

struct ShareDataHeader {
    ShareDataPdu pdu;
    StreamPriority stream_priority = StreamPriority::Medium;
    CompressionFlags compression_flags;
    CompressionType compression_type = CompressionType::K8;

    static constexpr std::size_t FIXED_SIZE = 8;  // pad, stream, length, type2, ctype, clen
    [[nodiscard]] std::string_view name() const noexcept { return "ShareDataHeader"; }
    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE + pdu.size(); }
    // Compression flags set: Other "Compression is not implemented".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // A compressed body is refused the same way: decompression is the session's job.
    [[nodiscard]] static std::expected<ShareDataHeader, core::DecodeError> decode(
        core::ReadCursor& src);
};

struct ServerDemandActive {
    std::vector<std::uint8_t> source_descriptor;
    std::vector<CapabilitySet> capability_sets;
    std::uint32_t session_id = 0;
    bool operator==(const ServerDemandActive&) const = default;
};

struct ClientConfirmActive {
    std::uint16_t originator_id = 0x03EA;  // the server channel ID
    std::vector<std::uint8_t> source_descriptor;
    std::vector<CapabilitySet> capability_sets;
    bool operator==(const ClientConfirmActive&) const = default;
};

struct ServerDeactivateAll {
    std::vector<std::uint8_t> source_descriptor;
    bool operator==(const ServerDeactivateAll&) const = default;
};

using ShareControlPdu =
    std::variant<ServerDemandActive, ClientConfirmActive, ServerDeactivateAll, ShareDataHeader>;

// Longest source descriptor accepted or written.
inline constexpr std::size_t MAX_SOURCE_DESCRIPTOR = 0xFFFF;

struct ShareControlHeader {
    ShareControlPdu pdu;
    std::uint16_t pdu_source = 0;
    std::uint32_t share_id = 0;

    static constexpr std::size_t FIXED_SIZE = 10;  // totalLength, pduType, pduSource, shareId
    [[nodiscard]] std::string_view name() const noexcept { return "ShareControlHeader"; }
    [[nodiscard]] std::size_t size() const noexcept;
    // totalLength above 65,535: InvalidField "totalLength" ("too many elements").
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // totalLength bounds the PDU: above the bytes given is NotEnoughBytes; an unknown pduType
    // is InvalidField "pduType", "unexpected share control PDU type". Bytes after the PDU
    // inside totalLength are ignored.
    [[nodiscard]] static std::expected<ShareControlHeader, core::DecodeError> decode(
        core::ReadCursor& src);
};

// Appends one frame to `out`: TPKT, X.224 Data, MCS Send Data Request from `user_channel_id`
// on `io_channel_id`, the Share Control header (pduSource = user channel) with `share_id`
// and `pdu`. Returns the bytes written; on error nothing is added.
[[nodiscard]] std::expected<std::size_t, core::EncodeError> encode_share_control(
    std::uint16_t user_channel_id, std::uint16_t io_channel_id, std::uint32_t share_id,
    ShareControlPdu pdu, core::WriteBuf& out);

// Appends one frame carrying `user_data` in an MCS Send Data Request; returns its length.
[[nodiscard]] std::expected<std::size_t, core::EncodeError> encode_send_data_request(
    std::uint16_t initiator_id, std::uint16_t channel_id, core::Bytes user_data,
    core::WriteBuf& out);

// Appends the Client Info PDU frame from the user channel on the I/O channel.
[[nodiscard]] std::expected<std::size_t, core::EncodeError> encode_client_info(
    std::uint16_t user_channel_id, std::uint16_t io_channel_id, const ClientInfoPdu& pdu,
    core::WriteBuf& out);

}  // namespace tessel::pdu::rdp
