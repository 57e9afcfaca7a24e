// Share Control and Share Data headers, the activation PDUs, and whole-frame writers.
#include "tessel/pdu/rdp/headers.hpp"

#include "tessel/core/try.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/per.hpp"
#include "tessel/pdu/tpdu.hpp"
#include "tessel/pdu/tpkt.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu::rdp {

namespace {

constexpr std::string_view SC_CTX = "ShareControlHeader";
constexpr std::string_view SD_CTX = "ShareDataHeader";
constexpr std::size_t SHARE_CONTROL_HEADER = 6;  // totalLength, pduType, pduSource

// The short names, in the order of ShareDataPdu's alternatives.
constexpr std::string_view NAMES[] = {"Synchronize PDU",
                                      "Control PDU",
                                      "FontList PDU",
                                      "Font Map PDU",
                                      "Monitor Layout PDU",
                                      "Save session info PDU",
                                      "Frame Acknowledge PDU",
                                      "Server Set Error Info PDU",
                                      "Server Input PDU",
                                      "Shutdown Request PDU",
                                      "Shutdown Denied PDU",
                                      "Suppress Output PDU",
                                      "Refresh Rectangle PDU",
                                      "Update PDU",
                                      "Pointer PDU",
                                      "Play Sound PDU",
                                      "Set Keyboard Indicators PDU",
                                      "Bitmap Cache Persistent List PDU",
                                      "Bitmap Cache Error PDU",
                                      "Set Keyboard IME Status PDU",
                                      "Offscreen Cache Error PDU",
                                      "Draw Nine Grid Error PDU",
                                      "Draw GDI PUS Error PDU",
                                      "Arc Status PDU",
                                      "Status Info PDU",
                                      "Auto-Detect Request PDU",
                                      "Auto-Detect Response PDU"};
static_assert(std::size(NAMES) == std::variant_size_v<decltype(ShareDataPdu::body)>);

template <class T>
struct IsRaw : std::false_type {};
template <ShareDataPduType K, bool S>
struct IsRaw<RawShareData<K, S>> : std::true_type {};

template <class T>
concept Encodable = requires(const T& v, core::WriteCursor& dst) {
    v.encode(dst);
    v.size();
};

template <class T>
std::size_t body_size(const T& v) {
    if constexpr (IsRaw<T>::value) {
        return v.data.size();
    } else if constexpr (Encodable<T>) {
        return v.size();
    } else {
        return 0;
    }
}

template <class T>
std::expected<void, core::EncodeError> encode_body(const T& v, core::WriteCursor& dst) {
    if constexpr (IsRaw<T>::value) {
        return dst.try_write_slice(SD_CTX, v.data);
    } else if constexpr (Encodable<T>) {
        return v.encode(dst);
    } else {
        return std::unexpected(core::EncodeError::other(SD_CTX, "not encodable"));
    }
}

template <class T>
std::expected<ShareDataPdu, core::DecodeError> decode_as(core::ReadCursor& src) {
    if constexpr (IsRaw<T>::value) {
        const core::Bytes rest = src.read_remaining();
        return ShareDataPdu{T{{rest.begin(), rest.end()}}};
    } else {
        TESSEL_TRY_ASSIGN(auto v, T::decode(src));
        return ShareDataPdu{std::move(v)};
    }
}

std::size_t capability_list_size(const std::vector<CapabilitySet>& sets) {
    std::size_t n = 4;  // numberCapabilities, pad
    for (const auto& s : sets) n += s.size();
    return n;
}

std::expected<void, core::EncodeError> encode_capability_list(
    const std::vector<CapabilitySet>& sets, core::WriteCursor& dst) {
    dst.write_u16(static_cast<std::uint16_t>(sets.size()));
    dst.write_u16(0);
    for (const auto& s : sets) TESSEL_TRY(s.encode(dst));
    return {};
}

std::expected<std::vector<CapabilitySet>, core::DecodeError> decode_capability_list(
    core::ReadCursor& src, std::string_view ctx) {
    TESSEL_TRY(src.ensure(ctx, 4));
    const std::uint16_t count = src.read_u16();
    src.advance(2);
    std::vector<CapabilitySet> sets;
    // The count is the peer's; the list grows only as sets actually decode.
    for (std::uint16_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto set, CapabilitySet::decode(src));
        sets.push_back(std::move(set));
    }
    return sets;
}

std::size_t pdu_body_size(const ShareControlPdu& pdu) {
    return std::visit(
        [](const auto& p) -> std::size_t {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ServerDemandActive>) {
                return 4 + p.source_descriptor.size() + capability_list_size(p.capability_sets) + 4;
            } else if constexpr (std::is_same_v<T, ClientConfirmActive>) {
                return 6 + p.source_descriptor.size() + capability_list_size(p.capability_sets);
            } else if constexpr (std::is_same_v<T, ServerDeactivateAll>) {
                return 2 + p.source_descriptor.size();
            } else {
                return p.size();
            }
        },
        pdu);
}

ShareControlPduType pdu_type_of(const ShareControlPdu& pdu) {
    switch (pdu.index()) {
        case 0:
            return ShareControlPduType::DemandActive;
        case 1:
            return ShareControlPduType::ConfirmActive;
        case 2:
            return ShareControlPduType::DeactivateAll;
        default:
            return ShareControlPduType::Data;
    }
}

// TPKT + X.224 Data + Send Data Request header for `user_len` bytes of user data.
std::size_t send_data_frame_size(std::size_t user_len) {
    return x224::DATA_FRAME_OVERHEAD + 6 + per::sizeof_length(user_len) + user_len;
}

std::expected<void, core::EncodeError> write_send_data_header(core::WriteCursor& dst,
                                                              std::uint16_t initiator,
                                                              std::uint16_t channel,
                                                              std::size_t user_len) {
    constexpr std::string_view ctx = "SendDataRequest";
    if (initiator < mcs::BASE_CHANNEL_ID)
        return std::unexpected(
            core::EncodeError::invalid_field(ctx, "initiator", "initiator ID must be above 1000"));
    if (user_len > per::MAX_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(ctx, "userDataLength", "too many elements"));
    const std::size_t total = send_data_frame_size(user_len);
    if (total > x224::MAX_PACKET_LENGTH)
        return std::unexpected(core::EncodeError::invalid_field(x224::ENCODE_CTX, "packet length",
                                                                "too many elements"));
    TESSEL_TRY(dst.ensure(ctx, total));
    TESSEL_TRY(tpkt::TpktHeader{static_cast<std::uint16_t>(total)}.write(dst));
    TESSEL_TRY((tpdu::TpduHeader{2, tpdu::TpduCode::Data}.write(dst)));
    dst.write_u8(static_cast<std::uint8_t>(mcs::DomainMcsPdu::SendDataRequest) << 2);
    per::write_u16(dst, initiator, mcs::BASE_CHANNEL_ID);
    dst.write_u16_be(channel);
    dst.write_u8(0x70);  // high priority, begin and end segments
    per::write_length(dst, static_cast<std::uint16_t>(user_len));
    return {};
}

// Writes a frame around a value with encode/size into the WriteBuf.
template <class T>
std::expected<std::size_t, core::EncodeError> write_framed(std::uint16_t initiator,
                                                           std::uint16_t channel, const T& value,
                                                           core::WriteBuf& out) {
    const std::size_t user_len = value.size();
    const std::size_t total = send_data_frame_size(user_len);
    TESSEL_TRY_ASSIGN(auto region, out.unfilled_to(total));
    core::WriteCursor dst{region};
    TESSEL_TRY(write_send_data_header(dst, initiator, channel, user_len));
    TESSEL_TRY(value.encode(dst));
    out.advance(dst.pos());
    return dst.pos();
}

}  // namespace

// Share Data ---------------------------------------------------------------------------------

ShareDataPduType ShareDataPdu::pdu_type() const noexcept {
    static constexpr ShareDataPduType types[] = {ShareDataPduType::Synchronize,
                                                 ShareDataPduType::Control,
                                                 ShareDataPduType::FontList,
                                                 ShareDataPduType::FontMap,
                                                 ShareDataPduType::MonitorLayout,
                                                 ShareDataPduType::SaveSessionInfo,
                                                 ShareDataPduType::FrameAcknowledge,
                                                 ShareDataPduType::SetErrorInfo,
                                                 ShareDataPduType::Input,
                                                 ShareDataPduType::ShutdownRequest,
                                                 ShareDataPduType::ShutdownDenied,
                                                 ShareDataPduType::SuppressOutput,
                                                 ShareDataPduType::RefreshRectangle,
                                                 ShareDataPduType::Update,
                                                 ShareDataPduType::Pointer,
                                                 ShareDataPduType::PlaySound,
                                                 ShareDataPduType::SetKeyboardIndicators,
                                                 ShareDataPduType::BitmapCachePersistentList,
                                                 ShareDataPduType::BitmapCacheError,
                                                 ShareDataPduType::SetKeyboardImeStatus,
                                                 ShareDataPduType::OffscreenCacheError,
                                                 ShareDataPduType::DrawNineGridError,
                                                 ShareDataPduType::DrawGdiPlusError,
                                                 ShareDataPduType::ArcStatus,
                                                 ShareDataPduType::StatusInfo,
                                                 ShareDataPduType::AutoDetect,
                                                 ShareDataPduType::AutoDetect};
    return types[body.index()];
}

std::string_view ShareDataPdu::name() const noexcept {
    return NAMES[body.index()];
}

std::size_t ShareDataPdu::size() const noexcept {
    return std::visit([](const auto& b) { return body_size(b); }, body);
}

std::expected<void, core::EncodeError> ShareDataPdu::encode(core::WriteCursor& dst) const {
    return std::visit([&](const auto& b) { return encode_body(b, dst); }, body);
}

std::expected<ShareDataPdu, core::DecodeError> ShareDataPdu::decode(ShareDataPduType type,
                                                                    core::ReadCursor& src) {
    switch (type) {
        case ShareDataPduType::Synchronize:
            return decode_as<SynchronizePdu>(src);
        case ShareDataPduType::Control:
            return decode_as<ControlPdu>(src);
        case ShareDataPduType::FontList: {
            TESSEL_TRY_ASSIGN(auto f, FontPdu::decode(src));
            return font_list(f);
        }
        case ShareDataPduType::FontMap: {
            TESSEL_TRY_ASSIGN(auto f, FontPdu::decode(src));
            return font_map(f);
        }
        case ShareDataPduType::MonitorLayout:
            return decode_as<MonitorLayoutPdu>(src);
        case ShareDataPduType::SaveSessionInfo:
            return decode_as<SaveSessionInfoPdu>(src);
        case ShareDataPduType::FrameAcknowledge:
            return decode_as<pdu::FrameAcknowledgePdu>(src);
        case ShareDataPduType::SetErrorInfo:
            return decode_as<ServerSetErrorInfoPdu>(src);
        case ShareDataPduType::Input:
            return decode_as<InputEventPdu>(src);
        case ShareDataPduType::ShutdownRequest:
            return decode_as<ShutdownRequestPdu>(src);
        case ShareDataPduType::ShutdownDenied:
            return decode_as<ShutdownDeniedPdu>(src);
        case ShareDataPduType::SuppressOutput:
            return decode_as<SuppressOutputPdu>(src);
        case ShareDataPduType::RefreshRectangle:
            return decode_as<RefreshRectanglePdu>(src);
        case ShareDataPduType::Update:
            return decode_as<UpdatePdu>(src);
        case ShareDataPduType::Pointer:
            return decode_as<PointerPdu>(src);
        case ShareDataPduType::PlaySound:
            return decode_as<PlaySoundPdu>(src);
        case ShareDataPduType::SetKeyboardIndicators:
            return decode_as<SetKeyboardIndicatorsPdu>(src);
        case ShareDataPduType::BitmapCachePersistentList:
            return decode_as<BitmapCachePersistentListPdu>(src);
        case ShareDataPduType::BitmapCacheError:
            return decode_as<BitmapCacheErrorPdu>(src);
        case ShareDataPduType::SetKeyboardImeStatus:
            return decode_as<SetKeyboardImeStatusPdu>(src);
        case ShareDataPduType::OffscreenCacheError:
            return decode_as<OffscreenCacheErrorPdu>(src);
        case ShareDataPduType::DrawNineGridError:
            return decode_as<DrawNineGridErrorPdu>(src);
        case ShareDataPduType::DrawGdiPlusError:
            return decode_as<DrawGdiPlusErrorPdu>(src);
        case ShareDataPduType::ArcStatus:
            return decode_as<ArcStatusPdu>(src);
        case ShareDataPduType::StatusInfo:
            return decode_as<StatusInfoPdu>(src);
        case ShareDataPduType::AutoDetect:
            return decode_as<autodetect::AutoDetectRequest>(src);
    }
    return std::unexpected(
        core::DecodeError::invalid_field(SD_CTX, "pduType2", "unknown share data PDU type"));
}

std::expected<void, core::EncodeError> ShareDataHeader::encode(core::WriteCursor& dst) const {
    if (compression_flags.bits != 0)
        return std::unexpected(core::EncodeError::other(SD_CTX, "Compression is not implemented"));
    const std::size_t body = pdu.size();
    if (body + 4 > 0xFFFF)
        return std::unexpected(
            core::EncodeError::invalid_field(SD_CTX, "uncompressedLength", "too many elements"));
    TESSEL_TRY(dst.ensure(SD_CTX, size()));
    dst.write_u8(0);  // pad
    dst.write_u8(static_cast<std::uint8_t>(stream_priority));
    // The length counts the body and the four header bytes after this field.
    dst.write_u16(static_cast<std::uint16_t>(body + 4));
    dst.write_u8(static_cast<std::uint8_t>(pdu.pdu_type()));
    dst.write_u8(static_cast<std::uint8_t>(compression_type));
    dst.write_u16(0);  // compressedLength
    return pdu.encode(dst);
}

std::expected<ShareDataHeader, core::DecodeError> ShareDataHeader::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(SD_CTX, FIXED_SIZE));
    src.advance(1);
    ShareDataHeader h{
        ShareDataPdu{SynchronizePdu{}}, StreamPriority::Undefined, {}, CompressionType::K8};
    h.stream_priority = static_cast<StreamPriority>(src.read_u8());
    src.advance(2);  // uncompressedLength: the frame bounds the body
    const auto type = static_cast<ShareDataPduType>(src.read_u8());
    const std::uint8_t ctype = src.read_u8();
    src.advance(2);  // compressedLength
    h.compression_flags.bits = ctype & 0xF0;
    if ((ctype & 0x0F) > static_cast<std::uint8_t>(CompressionType::Rdp61))
        return std::unexpected(
            core::DecodeError::invalid_field(SD_CTX, "compressedType", "invalid compression type"));
    h.compression_type = static_cast<CompressionType>(ctype & 0x0F);
    if (h.compression_flags.bits & CompressionFlags::COMPRESSED)
        return std::unexpected(core::DecodeError::other(SD_CTX, "Compression is not implemented"));
    TESSEL_TRY_ASSIGN(h.pdu, ShareDataPdu::decode(type, src));
    return h;
}

// Share Control ---------------------------------------------------------------------------

std::size_t ShareControlHeader::size() const noexcept {
    return FIXED_SIZE + pdu_body_size(pdu);
}

std::expected<void, core::EncodeError> ShareControlHeader::encode(core::WriteCursor& dst) const {
    const std::size_t total = size();
    if (total > 0xFFFF)
        return std::unexpected(
            core::EncodeError::invalid_field(SC_CTX, "totalLength", "too many elements"));
    TESSEL_TRY(dst.ensure(SC_CTX, total));
    dst.write_u16(static_cast<std::uint16_t>(total));
    dst.write_u16(static_cast<std::uint16_t>(static_cast<std::uint16_t>(pdu_type_of(pdu)) |
                                             SHARE_CONTROL_VERSION));
    dst.write_u16(pdu_source);
    dst.write_u32(share_id);
    return std::visit(
        [&](const auto& p) -> std::expected<void, core::EncodeError> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ServerDemandActive>) {
                dst.write_u16(static_cast<std::uint16_t>(p.source_descriptor.size()));
                dst.write_u16(static_cast<std::uint16_t>(capability_list_size(p.capability_sets)));
                dst.write_slice(p.source_descriptor);
                TESSEL_TRY(encode_capability_list(p.capability_sets, dst));
                dst.write_u32(p.session_id);
                return {};
            } else if constexpr (std::is_same_v<T, ClientConfirmActive>) {
                dst.write_u16(p.originator_id);
                dst.write_u16(static_cast<std::uint16_t>(p.source_descriptor.size()));
                dst.write_u16(static_cast<std::uint16_t>(capability_list_size(p.capability_sets)));
                dst.write_slice(p.source_descriptor);
                return encode_capability_list(p.capability_sets, dst);
            } else if constexpr (std::is_same_v<T, ServerDeactivateAll>) {
                dst.write_u16(static_cast<std::uint16_t>(p.source_descriptor.size()));
                dst.write_slice(p.source_descriptor);
                return {};
            } else {
                return p.encode(dst);
            }
        },
        pdu);
}

std::expected<ShareControlHeader, core::DecodeError> ShareControlHeader::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(SC_CTX, SHARE_CONTROL_HEADER));
    const std::uint16_t total = src.peek_u16();
    core::ReadCursor peek = src;
    peek.advance(2);
    const std::uint16_t type = peek.peek_u16() & 0x0F;
    // xrdp sends Deactivate All as the bare 6-byte header, without a share ID.
    const bool bare_deactivate =
        static_cast<ShareControlPduType>(type) == ShareControlPduType::DeactivateAll &&
        total == SHARE_CONTROL_HEADER;
    if (total < FIXED_SIZE && !bare_deactivate)
        return std::unexpected(
            core::DecodeError::invalid_field(SC_CTX, "totalLength", "shorter than the header"));
    TESSEL_TRY(src.ensure(SC_CTX, total));
    core::ReadCursor body = src.split(total);
    body.advance(4);
    ShareControlHeader h{ServerDeactivateAll{}};
    h.pdu_source = body.read_u16();
    if (bare_deactivate) return h;
    h.share_id = body.read_u32();
    switch (static_cast<ShareControlPduType>(type)) {
        case ShareControlPduType::DemandActive: {
            constexpr std::string_view ctx = "ServerDemandActive";
            TESSEL_TRY(body.ensure(ctx, 4));
            const std::uint16_t src_len = body.read_u16();
            const std::uint16_t caps_len = body.read_u16();
            TESSEL_TRY_ASSIGN(auto desc, body.try_read_slice(ctx, src_len));
            TESSEL_TRY_ASSIGN(auto caps, body.try_split(ctx, caps_len));
            TESSEL_TRY_ASSIGN(auto sets, decode_capability_list(caps, ctx));
            ServerDemandActive p{{desc.begin(), desc.end()}, std::move(sets), 0};
            // The session ID is missing in some servers' frames.
            if (body.len() >= 4) p.session_id = body.read_u32();
            h.pdu = std::move(p);
            break;
        }
        case ShareControlPduType::ConfirmActive: {
            constexpr std::string_view ctx = "ClientConfirmActive";
            TESSEL_TRY(body.ensure(ctx, 6));
            ClientConfirmActive p;
            p.originator_id = body.read_u16();
            const std::uint16_t src_len = body.read_u16();
            const std::uint16_t caps_len = body.read_u16();
            TESSEL_TRY_ASSIGN(auto desc, body.try_read_slice(ctx, src_len));
            TESSEL_TRY_ASSIGN(auto caps, body.try_split(ctx, caps_len));
            TESSEL_TRY_ASSIGN(p.capability_sets, decode_capability_list(caps, ctx));
            p.source_descriptor.assign(desc.begin(), desc.end());
            h.pdu = std::move(p);
            break;
        }
        case ShareControlPduType::DeactivateAll: {
            ServerDeactivateAll p;
            // The descriptor is optional in practice; take what is there.
            if (body.len() >= 2) {
                const std::uint16_t src_len = body.read_u16();
                const core::Bytes desc =
                    body.read_slice(std::min<std::size_t>(src_len, body.len()));
                p.source_descriptor.assign(desc.begin(), desc.end());
            }
            h.pdu = std::move(p);
            break;
        }
        case ShareControlPduType::Data: {
            TESSEL_TRY_ASSIGN(auto d, ShareDataHeader::decode(body));
            h.pdu = std::move(d);
            break;
        }
        default:
            return std::unexpected(core::DecodeError::invalid_field(
                SC_CTX, "pduType", "unexpected share control PDU type"));
    }
    return h;
}

// Whole frames ----------------------------------------------------------------------------

std::expected<std::size_t, core::EncodeError> encode_share_control(std::uint16_t user_channel_id,
                                                                   std::uint16_t io_channel_id,
                                                                   std::uint32_t share_id,
                                                                   ShareControlPdu pdu,
                                                                   core::WriteBuf& out) {
    const ShareControlHeader header{std::move(pdu), user_channel_id, share_id};
    return write_framed(user_channel_id, io_channel_id, header, out);
}

std::expected<std::size_t, core::EncodeError> encode_send_data_request(std::uint16_t initiator_id,
                                                                       std::uint16_t channel_id,
                                                                       core::Bytes user_data,
                                                                       core::WriteBuf& out) {
    const x224::X224Data data{user_data};
    return write_framed(initiator_id, channel_id, data, out);
}

std::expected<std::size_t, core::EncodeError> encode_client_info(std::uint16_t user_channel_id,
                                                                 std::uint16_t io_channel_id,
                                                                 const ClientInfoPdu& pdu,
                                                                 core::WriteBuf& out) {
    // Written in place: no second copy of the password is made on the way.
    return write_framed(user_channel_id, io_channel_id, pdu, out);
}

}  // namespace tessel::pdu::rdp
