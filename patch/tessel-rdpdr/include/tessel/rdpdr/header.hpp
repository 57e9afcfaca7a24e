// The 4-byte header every device-redirection message starts with: the component and the
// packet id, with the names the packet ids are reported by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

enum class Component : std::uint16_t {
    Core = 0x4472,     // RDPDR_CTYP_CORE, the only one the client writes
    Printer = 0x5052,  // RDPDR_CTYP_PRN, accepted on decode and handled as core
};

enum class PacketId : std::uint16_t {
    CoreServerAnnounce = 0x496E,
    CoreClientidConfirm = 0x4343,
    CoreClientName = 0x434E,
    CoreDevicelistAnnounce = 0x4441,
    CoreDeviceReply = 0x6472,
    CoreDeviceIoRequest = 0x4952,
    CoreDeviceIoCompletion = 0x4943,
    CoreServerCapability = 0x5350,
    CoreClientCapability = 0x4350,
    CoreDevicelistRemove = 0x444D,
    PrnCacheData = 0x5043,
    CoreUserLoggedon = 0x554C,
    PrnUsingXps = 0x5543,
};

// "PAKID_CORE_SERVER_ANNOUNCE", ... for the thirteen known values.
[[nodiscard]] std::string_view packet_id_name(PacketId id) noexcept;
// The packet id of a wire value, or nothing for a value outside the thirteen.
[[nodiscard]] std::optional<PacketId> packet_id_from_u16(std::uint16_t value) noexcept;

struct SharedHeader {
    static constexpr std::size_t SIZE = 4;

    Component component = Component::Core;
    PacketId packet_id = PacketId::CoreServerAnnounce;

    // Errors: fewer than 4 bytes (NotEnoughBytes, "tessel_rdpdr::pdu::SharedHeader::decode");
    // an unknown component or packet id (InvalidField "Component" / "PacketId", "invalid
    // value", context "try_from").
    [[nodiscard]] static std::expected<SharedHeader, core::DecodeError> decode(
        core::ReadCursor& src);
    // Writes the core component and the packet id (NotEnoughBytes,
    // "tessel_rdpdr::pdu::SharedHeader::encode", when fewer than 4 bytes are left).
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;

    bool operator==(const SharedHeader&) const = default;
};

}  // namespace tessel::rdpdr
