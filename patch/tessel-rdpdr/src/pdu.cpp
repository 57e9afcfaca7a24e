// RdpdrPdu: encoding of every value, decoding of the server's messages.
#include "tessel/rdpdr/pdu.hpp"

#include "tessel/core/codec.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::rdpdr {
namespace {

using core::DecodeError;
using core::EncodeError;
using core::WriteCursor;
using pdu::utils::CharacterSet;

// Joins several lambdas into one overload set for std::visit. A lambda taking the exact type wins
// over one taking const auto&, which is what lets packet_id() end with a catch-all.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas passed in, whose types cannot be spelled
// out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Serves both as the message name and as the context of size errors when encoding and decoding.
std::string_view version_name(VersionAndIdPduKind kind) noexcept {
    switch (kind) {
        case VersionAndIdPduKind::ServerAnnounceRequest:
            return "DR_CORE_SERVER_ANNOUNCE_REQ";
        case VersionAndIdPduKind::ClientAnnounceReply:
            return "DR_CORE_CLIENT_ANNOUNCE_RSP";
        case VersionAndIdPduKind::ServerClientIdConfirm:
            return "DR_CORE_SERVER_CLIENTID_CONFIRM";
    }
    // Reached only if kind holds a value outside the enumerators. Keeping it out of a default case
    // lets the compiler warn when a new enumerator is not handled.
    return "DR_CORE_CLIENT_ANNOUNCE_RSP";
}

std::string_view capability_name(CoreCapabilityKind kind) noexcept {
    return kind == CoreCapabilityKind::ServerCoreCapabilityRequest ? "DR_CORE_CAPABILITY_REQ"
                                                                   : "DR_CORE_CAPABILITY_RSP";
}

// Sizing and writing the name both take the character set from here, so they cannot disagree about
// the width of a character.
CharacterSet name_set(const ClientNameRequest& r) noexcept {
    return r.encoding == ClientNameRequest::Encoding::Unicode ? CharacterSet::Unicode
                                                              : CharacterSet::Ansi;
}

// The final true must match the one encode_name passes to encode_string. If they differed, the
// Length field and the room check would no longer fit the bytes written.
std::size_t name_bytes(const ClientNameRequest& r) noexcept {
    return pdu::utils::encoded_str_len(r.computer_name, name_set(r), true);
}

std::size_t capabilities_size(const CoreCapability& c) noexcept {
    // Two bytes of count and two of padding come before the sets.
    std::size_t n = 4;
    for (const auto& set : c.capabilities) n += set.size();
    return n;
}

// ---- body sizes (after the shared header) ----

struct BodySize {
    // Two 16-bit version numbers and a 32-bit client id.
    std::size_t operator()(const VersionAndIdPdu&) const noexcept { return 8; }
    // The 12 covers the encoding flag, the code page and the length, each 32 bits wide.
    std::size_t operator()(const ClientNameRequest& r) const noexcept { return 12 + name_bytes(r); }
    std::size_t operator()(const CoreCapability& c) const noexcept { return capabilities_size(c); }
    std::size_t operator()(const ClientDeviceListAnnounce& a) const noexcept {
        // Starts with the 32-bit device count, so an empty list still takes 4 bytes.
        std::size_t n = 4;
        for (const auto& d : a.device_list) n += d.size();
        return n;
    }
    std::size_t operator()(const ClientDeviceListRemove& r) const noexcept {
        // The count and then one 32-bit id per device: three ids take 4 + 12 = 16 bytes.
        return 4 + 4 * r.device_ids.size();
    }
    std::size_t operator()(const ServerDeviceAnnounceResponse&) const noexcept { return 8; }
    std::size_t operator()(const DeviceIoRequest&) const noexcept { return DeviceIoRequest::SIZE; }
    // This message is the shared header alone, with no body.
    std::size_t operator()(const UserLoggedon&) const noexcept { return 0; }
    std::size_t operator()(const EmptyResponse&) const noexcept { return 4; }
    // Takes the alternatives not named above, in practice the device I/O responses, which know
    // their own size. A new alternative with neither an overload nor a body_size() does not
    // compile.
    template <class T>
    std::size_t operator()(const T& response) const {
        return response.body_size();
    }
};

// ---- body encoders ----

std::expected<void, EncodeError> encode_version(WriteCursor& dst, const VersionAndIdPdu& v) {
    // One check covers the three unchecked writes below: 2 + 2 + 4 bytes.
    if (auto r = dst.ensure(version_name(v.kind), 8); !r) return r;
    dst.write_u16(v.version_major);
    dst.write_u16(v.version_minor);
    dst.write_u32(v.client_id);
    return {};
}

std::expected<void, EncodeError> encode_name(WriteCursor& dst, const ClientNameRequest& req) {
    constexpr std::string_view ctx = "tessel_rdpdr::pdu::efs::ClientNameRequest::encode";
    // Measured once, so the room check and the Length field use the same figure.
    const std::size_t text_bytes = name_bytes(req);
    if (auto r = dst.ensure(ctx, 12 + text_bytes); !r) return r;
    auto length = core::cast_length<std::uint32_t>(
        "tessel_rdpdr::pdu::efs::ClientNameRequest::encode::{{closure}}",
        "encoded computer name length", text_bytes);
    if (!length) return std::unexpected(std::move(length).error());
    // Flag telling the reader how the name is encoded; it must agree with name_set(), which picks
    // the encoding of the text itself.
    dst.write_u32(req.encoding == ClientNameRequest::Encoding::Unicode ? 1 : 0);
    dst.write_u32(0);  // CodePage
    dst.write_u32(*length);
    // The result is looked at only for its error. Length has already been written from text_bytes,
    // so encode_string has to produce exactly that many bytes.
    auto n = pdu::utils::encode_string(dst, req.computer_name, name_set(req), true);
    if (!n) return std::unexpected(std::move(n).error());
    return {};
}

std::expected<void, EncodeError> encode_capabilities(WriteCursor& dst, const CoreCapability& c) {
    // Room for the header and all sets is checked before the first write, so a short buffer is
    // reported under the name of this kind of message.
    if (auto r = dst.ensure(capability_name(c.kind), capabilities_size(c)); !r) return r;
    // The count field has 16 bits. A list of 65536 sets is refused here, where a plain cast would
    // have written 0.
    auto count = core::cast_length<std::uint16_t>("CoreCapability", "numCapabilities",
                                                  c.capabilities.size());
    if (!count) return std::unexpected(std::move(count).error());
    dst.write_u16(*count);
    dst.write_u16(0);  // Padding
    for (const auto& set : c.capabilities) {
        if (auto r = set.encode(dst); !r) return r;
    }
    return {};
}

std::expected<void, EncodeError> encode_announce(WriteCursor& dst,
                                                 const ClientDeviceListAnnounce& a) {
    // Unlike the fixed-size messages, this one does not check room for the whole list first. If an
    // entry fails to encode, the count and the entries before it are already in dst, so the caller
    // must discard the output on error.
    auto count = core::cast_length<std::uint32_t>("ClientDeviceListAnnounce", "DeviceCount",
                                                  a.device_list.size());
    if (!count) return std::unexpected(std::move(count).error());
    if (auto r = dst.try_write_u32("ClientDeviceListAnnounce", *count); !r) return r;
    for (const auto& d : a.device_list) {
        if (auto r = d.encode(dst); !r) return r;
    }
    return {};
}

std::expected<void, EncodeError> encode_remove(WriteCursor& dst, const ClientDeviceListRemove& rm) {
    auto count = core::cast_length<std::uint32_t>("ClientDeviceListRemove", "DeviceCount",
                                                  rm.device_ids.size());
    if (!count) return std::unexpected(std::move(count).error());
    if (auto r = dst.try_write_u32("ClientDeviceListRemove", *count); !r) return r;
    for (std::uint32_t id : rm.device_ids) {
        // Each id is checked as it is written. With 8 bytes of room and two ids, the count and the
        // first id go in and the second id fails.
        if (auto r = dst.try_write_u32("ClientDeviceListRemove", id); !r) return r;
    }
    return {};
}

std::expected<void, EncodeError> encode_announce_response(WriteCursor& dst,
                                                          const ServerDeviceAnnounceResponse& r) {
    // The result is named e because r is already the message being encoded.
    if (auto e = dst.ensure("tessel_rdpdr::pdu::efs::ServerDeviceAnnounceResponse::encode", 8);
        !e) {
        return e;
    }
    dst.write_u32(r.device_id);
    dst.write_u32(r.result_code);
    return {};
}

// Visitor that writes a body, the counterpart of BodySize. Each overload has to write the number
// of bytes BodySize gives for the same type, because buffers may be sized from RdpdrPdu::size();
// an in-place read that returns less than asked is the case that ends shorter. It holds the cursor
// by reference and must not outlive it.
struct BodyEncoder {
    WriteCursor& dst;
    std::expected<void, EncodeError> operator()(const VersionAndIdPdu& v) const {
        return encode_version(dst, v);
    }
    std::expected<void, EncodeError> operator()(const ClientNameRequest& r) const {
        return encode_name(dst, r);
    }
    std::expected<void, EncodeError> operator()(const CoreCapability& c) const {
        return encode_capabilities(dst, c);
    }
    std::expected<void, EncodeError> operator()(const ClientDeviceListAnnounce& a) const {
        return encode_announce(dst, a);
    }
    std::expected<void, EncodeError> operator()(const ClientDeviceListRemove& r) const {
        return encode_remove(dst, r);
    }
    std::expected<void, EncodeError> operator()(const ServerDeviceAnnounceResponse& r) const {
        return encode_announce_response(dst, r);
    }
    std::expected<void, EncodeError> operator()(const DeviceIoRequest& r) const {
        return r.encode(dst);
    }
    std::expected<void, EncodeError> operator()(const UserLoggedon&) const { return {}; }
    std::expected<void, EncodeError> operator()(const EmptyResponse&) const {
        // Four zero bytes, matching the 4 in BodySize.
        return dst.try_write_u32("EmptyResponse", 0);
    }
    // Handles the response types, which bring their own encode_body(). The overloads above are not
    // templates, so they win for their exact types.
    template <class T>
    std::expected<void, EncodeError> operator()(const T& response) const {
        return response.encode_body(dst);
    }
};

// ---- server message decoders ----

std::expected<RdpdrPdu, DecodeError> decode_version(core::ReadCursor& src,
                                                    VersionAndIdPduKind kind) {
    // The reads below return plain values and cannot report an error, so the 8 bytes must be known
    // to be present first.
    if (auto r = src.ensure(version_name(kind), 8); !r)
        return std::unexpected(std::move(r).error());
    VersionAndIdPdu v;
    v.version_major = src.read_u16();
    v.version_minor = src.read_u16();
    v.client_id = src.read_u32();
    // The body does not say which message it is. The server's announce and its id confirmation
    // share one layout, so the kind comes from the packet id through the caller.
    v.kind = kind;
    return v;
}

std::expected<RdpdrPdu, DecodeError> decode_capability_request(core::ReadCursor& src) {
    // Covers only the count and the padding; CapabilityMessage::decode reports its own errors for
    // each set.
    if (auto r = src.ensure("DR_CORE_CAPABILITY_REQ", 4); !r) {
        return std::unexpected(std::move(r).error());
    }
    const std::uint16_t count = src.read_u16();
    (void)src.read_u16();  // Padding
    CoreCapability caps;
    caps.kind = CoreCapabilityKind::ServerCoreCapabilityRequest;
    // No reserve from the count: every set takes at least 8 bytes that must be present.
    for (std::uint16_t i = 0; i < count; ++i) {
        // The first set that fails ends the decoding and drops those already read, so a caller
        // never sees a partial list. A count of 0 gives an empty list and no error.
        auto set = CapabilityMessage::decode(src);
        if (!set) return std::unexpected(std::move(set).error());
        caps.capabilities.push_back(std::move(*set));
    }
    return caps;
}

std::expected<RdpdrPdu, DecodeError> decode_device_reply(core::ReadCursor& src) {
    // Covers both 32-bit reads below.
    if (auto r = src.ensure("DR_CORE_DEVICE_ANNOUNCE_RSP", 8); !r) {
        return std::unexpected(std::move(r).error());
    }
    ServerDeviceAnnounceResponse resp;
    resp.device_id = src.read_u32();
    resp.result_code = src.read_u32();
    return resp;
}

}  // namespace

// Reads the shared header, then picks the decoder by packet id. The cursor moves as it goes, so
// after an error src may stand in the middle of a message.
std::expected<RdpdrPdu, DecodeError> RdpdrPdu::decode(core::ReadCursor& src) {
    auto header = SharedHeader::decode(src);
    if (!header) return std::unexpected(std::move(header).error());
    switch (header->packet_id) {
        case PacketId::CoreServerAnnounce:
            return decode_version(src, VersionAndIdPduKind::ServerAnnounceRequest);
        case PacketId::CoreClientidConfirm:
            return decode_version(src, VersionAndIdPduKind::ServerClientIdConfirm);
        case PacketId::CoreServerCapability:
            return decode_capability_request(src);
        case PacketId::CoreDeviceReply:
            return decode_device_reply(src);
        case PacketId::CoreUserLoggedon:
            return UserLoggedon{};
        // Decodes just the request header. The parameters that depend on the major function stay
        // unread, and the caller goes on from src to decode them.
        case PacketId::CoreDeviceIoRequest: {
            auto io = DeviceIoRequest::decode(src);
            if (!io) return std::unexpected(std::move(io).error());
            return *io;
        }
        // Packet ids that belong to the client's own messages end up here too, such as the device
        // list announce. This decoder is therefore not the inverse of encode() for every value.
        default:
            return std::unexpected(DecodeError::unsupported_value(
                "RdpdrPdu", "PacketId", std::string(packet_id_name(header->packet_id))));
    }
}

std::size_t RdpdrPdu::size() const {
    // Must stay in step with encode(): the shared header first, then the body as counted by
    // BodySize.
    return SharedHeader::SIZE + std::visit(BodySize{}, value);
}

std::expected<void, EncodeError> RdpdrPdu::encode(WriteCursor& dst) const {
    // The header is written before the body is tried, so an error from the body leaves the header
    // bytes in dst.
    if (auto r = SharedHeader{Component::Core, packet_id()}.encode(dst); !r) return r;
    return std::visit(BodyEncoder{dst}, value);
}

PacketId RdpdrPdu::packet_id() const noexcept {
    // The last lambda gives every alternative without a lambda of its own the I/O completion id,
    // EmptyResponse included. A new alternative that is not a completion needs its own line here,
    // since leaving it out still compiles.
    return std::visit(
        Overloaded{
            [](const VersionAndIdPdu& v) {
                // The client's announce reply and the server's id confirmation share one packet
                // id. Decoding always reads that id as ServerClientIdConfirm, so an encoded
                // ClientAnnounceReply would come back as the other kind.
                return v.kind == VersionAndIdPduKind::ServerAnnounceRequest
                           ? PacketId::CoreServerAnnounce
                           : PacketId::CoreClientidConfirm;
            },
            [](const ClientNameRequest&) { return PacketId::CoreClientName; },
            [](const CoreCapability& c) {
                return c.kind == CoreCapabilityKind::ServerCoreCapabilityRequest
                           ? PacketId::CoreServerCapability
                           : PacketId::CoreClientCapability;
            },
            [](const ClientDeviceListAnnounce&) { return PacketId::CoreDevicelistAnnounce; },
            [](const ClientDeviceListRemove&) { return PacketId::CoreDevicelistRemove; },
            [](const ServerDeviceAnnounceResponse&) { return PacketId::CoreDeviceReply; },
            [](const DeviceIoRequest&) { return PacketId::CoreDeviceIoRequest; },
            [](const UserLoggedon&) { return PacketId::CoreUserLoggedon; },
            [](const auto&) { return PacketId::CoreDeviceIoCompletion; },
        },
        value);
}

std::string_view RdpdrPdu::name() const noexcept {
    // There is no catch-all here, so a new alternative fails to compile until it is given a name.
    // The lambdas that return literals spell out std::string_view because std::visit needs the
    // same return type from all of them.
    return std::visit(
        Overloaded{
            [](const VersionAndIdPdu& v) { return version_name(v.kind); },
            [](const ClientNameRequest&) -> std::string_view { return "DR_CORE_CLIENT_NAME_REQ"; },
            [](const CoreCapability& c) { return capability_name(c.kind); },
            [](const ClientDeviceListAnnounce&) -> std::string_view {
                return "DR_CORE_DEVICELIST_ANNOUNCE_REQ";
            },
            [](const ClientDeviceListRemove&) -> std::string_view {
                return "DR_DEVICELIST_REMOVE";
            },
            [](const ServerDeviceAnnounceResponse&) -> std::string_view {
                return "DR_CORE_DEVICE_ANNOUNCE_RSP";
            },
            [](const DeviceIoRequest&) -> std::string_view { return "DR_DEVICE_IOREQUEST"; },
            [](const DeviceControlResponse&) -> std::string_view { return "DR_CONTROL_RSP"; },
            [](const DeviceCreateResponse&) -> std::string_view { return "DR_CREATE_RSP"; },
            [](const ClientDriveQueryInformationResponse&) -> std::string_view {
                return "DR_DRIVE_QUERY_INFORMATION_RSP";
            },
            [](const DeviceCloseResponse&) -> std::string_view { return "DR_CLOSE_RSP"; },
            [](const ClientDriveQueryDirectoryResponse&) -> std::string_view {
                return "DR_DRIVE_QUERY_DIRECTORY_RSP";
            },
            [](const ClientDriveQueryVolumeInformationResponse&) -> std::string_view {
                return "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP";
            },
            [](const DeviceReadResponse&) -> std::string_view { return "DR_READ_RSP"; },
            [](const DeviceWriteResponse&) -> std::string_view { return "DR_WRITE_RSP"; },
            [](const ClientDriveSetInformationResponse&) -> std::string_view {
                return "DR_DRIVE_SET_INFORMATION_RSP";
            },
            [](const UserLoggedon&) -> std::string_view { return "UserLoggedon"; },
            [](const EmptyResponse&) -> std::string_view { return "EmptyResponse"; },
            [](const ClientDriveLockControlResponse&) -> std::string_view {
                return "DR_DRIVE_LOCK_RSP";
            },
            [](const DeviceIoCompletion&) -> std::string_view { return "DR_DEVICE_IOCOMPLETION"; },
        },
        value);
}

// Sends the client's own version constants, not the server's version; the client id is whatever
// the caller passes, in Rdpdr the one the server announced.
VersionAndIdPdu client_announce_reply(std::uint32_t client_id) {
    return VersionAndIdPdu{CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, client_id,
                           VersionAndIdPduKind::ClientAnnounceReply};
}

// Builds a refusal in the shape that belongs to the request's major function, because the bodies
// differ in length and layout between functions. It takes only the request header, so it also
// works when the parameters could not be decoded.
RdpdrPdu not_supported_response(const DeviceIoRequest& request) {
    const auto io = DeviceIoResponse::answering(request, NtStatus::STATUS_NOT_SUPPORTED);
    switch (request.major_function) {
        case MajorFunction::Create:
            return DeviceCreateResponse{io, 0, 0};
        case MajorFunction::Close:
            return DeviceCloseResponse{io};
        case MajorFunction::Read:
            // Empty data and no in-place reader lead to the copying path of encode_body, which
            // writes a Length of 0.
            return DeviceReadResponse{io, {}, nullptr};
        case MajorFunction::Write:
            return DeviceWriteResponse{io, 0};
        case MajorFunction::QueryInformation:
            // With no buffer the body is the reply and a Length of 0, 16 bytes.
            return ClientDriveQueryInformationResponse{io, std::nullopt};
        case MajorFunction::SetInformation:
            return ClientDriveSetInformationResponse{io, 0};
        case MajorFunction::QueryVolumeInformation:
            return ClientDriveQueryVolumeInformationResponse{io, std::nullopt};
        case MajorFunction::DirectoryControl:
            // An absent buffer still gets its closing zero byte, so this body has 17 bytes and not
            // 16.
            return ClientDriveQueryDirectoryResponse{io, std::nullopt};
        case MajorFunction::DeviceControl:
            return DeviceControlResponse{io, nullptr};
        case MajorFunction::LockControl:
            return ClientDriveLockControlResponse{io};
        // Has no response type of its own here, so it leaves the switch for the general
        // completion, as does a value outside the enumerators.
        case MajorFunction::SetVolumeInformation:
            break;
    }
    return DeviceIoCompletion{io};
}

}  // namespace tessel::rdpdr
