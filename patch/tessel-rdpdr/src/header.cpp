// The shared header and the packet-id names.
#include "tessel/rdpdr/header.hpp"

namespace tessel::rdpdr {

std::string_view packet_id_name(PacketId id) noexcept {
    switch (id) {
        case PacketId::CoreServerAnnounce:
            return "PAKID_CORE_SERVER_ANNOUNCE";
        case PacketId::CoreClientidConfirm:
            return "PAKID_CORE_CLIENTID_CONFIRM";
        case PacketId::CoreClientName:
            return "PAKID_CORE_CLIENT_NAME";
        case PacketId::CoreDevicelistAnnounce:
            return "PAKID_CORE_DEVICELIST_ANNOUNCE";
        case PacketId::CoreDeviceReply:
            return "PAKID_CORE_DEVICE_REPLY";
        case PacketId::CoreDeviceIoRequest:
            return "PAKID_CORE_DEVICE_IOREQUEST";
        case PacketId::CoreDeviceIoCompletion:
            return "PAKID_CORE_DEVICE_IOCOMPLETION";
        case PacketId::CoreServerCapability:
            return "PAKID_CORE_SERVER_CAPABILITY";
        case PacketId::CoreClientCapability:
            return "PAKID_CORE_CLIENT_CAPABILITY";
        case PacketId::CoreDevicelistRemove:
            return "PAKID_CORE_DEVICELIST_REMOVE";
        case PacketId::PrnCacheData:
            return "PAKID_PRN_CACHE_DATA";
        case PacketId::CoreUserLoggedon:
            return "PAKID_CORE_USER_LOGGEDON";
        case PacketId::PrnUsingXps:
            return "PAKID_PRN_USING_XPS";
    }
    return "PAKID_UNKNOWN";
}

// Every message of the channel passes here: a switch on the value, not a look-up of its name.
std::optional<PacketId> packet_id_from_u16(std::uint16_t value) noexcept {
    const auto id = static_cast<PacketId>(value);
    switch (id) {
        case PacketId::CoreServerAnnounce:
        case PacketId::CoreClientidConfirm:
        case PacketId::CoreClientName:
        case PacketId::CoreDevicelistAnnounce:
        case PacketId::CoreDeviceReply:
        case PacketId::CoreDeviceIoRequest:
        case PacketId::CoreDeviceIoCompletion:
        case PacketId::CoreServerCapability:
        case PacketId::CoreClientCapability:
        case PacketId::CoreDevicelistRemove:
        case PacketId::PrnCacheData:
        case PacketId::CoreUserLoggedon:
        case PacketId::PrnUsingXps:
            return id;
    }
    return std::nullopt;
}

std::expected<SharedHeader, core::DecodeError> SharedHeader::decode(core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::SharedHeader::decode", SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    const std::uint16_t component = src.read_u16();
    if (component != static_cast<std::uint16_t>(Component::Core) &&
        component != static_cast<std::uint16_t>(Component::Printer)) {
        return std::unexpected(
            core::DecodeError::invalid_field("try_from", "Component", "invalid value"));
    }
    const auto packet_id = packet_id_from_u16(src.read_u16());
    if (!packet_id) {
        return std::unexpected(
            core::DecodeError::invalid_field("try_from", "PacketId", "invalid value"));
    }
    return SharedHeader{static_cast<Component>(component), *packet_id};
}

std::expected<void, core::EncodeError> SharedHeader::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::SharedHeader::encode", SIZE); !r) return r;
    dst.write_u16(static_cast<std::uint16_t>(Component::Core));
    dst.write_u16(static_cast<std::uint16_t>(packet_id));
    return {};
}

}  // namespace tessel::rdpdr
