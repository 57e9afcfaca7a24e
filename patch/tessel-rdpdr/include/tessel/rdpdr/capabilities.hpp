// Capability sets exchanged in the capability request and response: the 8-byte header, the
// general set's body, the flag words, and the client's own list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

enum class CapabilityType : std::uint16_t {
    General = 1,
    Printer = 2,
    Port = 3,
    Drive = 4,
    Smartcard = 5,
};

inline constexpr std::uint32_t GENERAL_CAPABILITY_VERSION_01 = 1;
inline constexpr std::uint32_t GENERAL_CAPABILITY_VERSION_02 = 2;
inline constexpr std::uint32_t DRIVE_CAPABILITY_VERSION_02 = 2;

struct CapabilityHeader {
    static constexpr std::size_t SIZE = 8;
    CapabilityType cap_type = CapabilityType::General;
    std::uint16_t length = 0;  // CapabilityLength, header included; written as stored
    std::uint32_t version = 0;

    // NotEnoughBytes "tessel_rdpdr::pdu::efs::CapabilityHeader::decode" (8); a type outside
    // 1..5 is InvalidField "CapabilityType" / "invalid value", context "try_from".
    [[nodiscard]] static std::expected<CapabilityHeader, core::DecodeError> decode(
        core::ReadCursor& src);
    void encode_unchecked(core::WriteCursor& dst) const;
    bool operator==(const CapabilityHeader&) const = default;
};

// ioCode1 bits.
struct IoCode1 {
    static constexpr std::uint32_t RDPDR_IRP_MJ_CREATE = 0x1;
    static constexpr std::uint32_t RDPDR_IRP_MJ_CLEANUP = 0x2;
    static constexpr std::uint32_t RDPDR_IRP_MJ_CLOSE = 0x4;
    static constexpr std::uint32_t RDPDR_IRP_MJ_READ = 0x8;
    static constexpr std::uint32_t RDPDR_IRP_MJ_WRITE = 0x10;
    static constexpr std::uint32_t RDPDR_IRP_MJ_FLUSH_BUFFERS = 0x20;
    static constexpr std::uint32_t RDPDR_IRP_MJ_SHUTDOWN = 0x40;
    static constexpr std::uint32_t RDPDR_IRP_MJ_DEVICE_CONTROL = 0x80;
    static constexpr std::uint32_t RDPDR_IRP_MJ_QUERY_VOLUME_INFORMATION = 0x100;
    static constexpr std::uint32_t RDPDR_IRP_MJ_SET_VOLUME_INFORMATION = 0x200;
    static constexpr std::uint32_t RDPDR_IRP_MJ_QUERY_INFORMATION = 0x400;
    static constexpr std::uint32_t RDPDR_IRP_MJ_SET_INFORMATION = 0x800;
    static constexpr std::uint32_t RDPDR_IRP_MJ_DIRECTORY_CONTROL = 0x1000;
    static constexpr std::uint32_t RDPDR_IRP_MJ_LOCK_CONTROL = 0x2000;
    static constexpr std::uint32_t RDPDR_IRP_MJ_QUERY_SECURITY = 0x4000;
    static constexpr std::uint32_t RDPDR_IRP_MJ_SET_SECURITY = 0x8000;
    // The fourteen the client always offers.
    static constexpr std::uint32_t REQUIRED = 0x3FFF;

    std::uint32_t bits = 0;
    // "REQUIRED" for the fourteen together, other set flags by name, joined by " | ", and
    // unnamed bits as one "0x..." term; "(empty)" for none.
    [[nodiscard]] std::string to_string() const;
    bool operator==(const IoCode1&) const = default;
};

// extendedPDU bits.
struct ExtendedPdu {
    static constexpr std::uint32_t RDPDR_DEVICE_REMOVE_PDUS = 0x1;
    static constexpr std::uint32_t RDPDR_CLIENT_DISPLAY_NAME_PDU = 0x2;
    static constexpr std::uint32_t RDPDR_USER_LOGGEDON_PDU = 0x4;

    std::uint32_t bits = 0;
    [[nodiscard]] std::string to_string() const;
    bool operator==(const ExtendedPdu&) const = default;
};

struct GeneralCapabilitySet {
    // Encoded size: always written whole, SpecialTypeDeviceCap included.
    static constexpr std::size_t SIZE = 36;
    // The fields before SpecialTypeDeviceCap: all a version 1 set carries.
    static constexpr std::size_t VERSION_01_SIZE = 32;

    std::uint32_t os_type = 0;
    std::uint32_t os_version = 0;
    std::uint16_t protocol_major_version = 0;
    std::uint16_t protocol_minor_version = 0;
    IoCode1 io_code_1{};
    std::uint32_t io_code_2 = 0;
    ExtendedPdu extended_pdu{};
    std::uint32_t extra_flags_1 = 0;
    std::uint32_t extra_flags_2 = 0;
    std::uint32_t special_type_device_cap = 0;

    // Reads the 32 bytes of fields and, for a version 2 set, SpecialTypeDeviceCap. Errors:
    // NotEnoughBytes "tessel_rdpdr::pdu::efs::GeneralCapabilitySet::decode" (32, then 4).
    [[nodiscard]] static std::expected<GeneralCapabilitySet, core::DecodeError> decode(
        core::ReadCursor& src, std::uint32_t version);
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const GeneralCapabilitySet&) const = default;
};

// The sets that carry no body the client reads.
struct PrinterCapability {
    bool operator==(const PrinterCapability&) const = default;
};
struct PortCapability {
    bool operator==(const PortCapability&) const = default;
};
struct DriveCapability {
    bool operator==(const DriveCapability&) const = default;
};
struct SmartcardCapability {
    bool operator==(const SmartcardCapability&) const = default;
};

using CapabilityData = std::variant<GeneralCapabilitySet, PrinterCapability, PortCapability,
                                    DriveCapability, SmartcardCapability>;

struct CapabilityMessage {
    CapabilityHeader header;
    CapabilityData capability_data;

    // 44 for a general set, 8 for the others (the header's length is not consulted).
    [[nodiscard]] std::size_t size() const noexcept;
    // NotEnoughBytes "tessel_rdpdr::pdu::efs::CapabilityMessage::encode" when short.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // One set, walked by its CapabilityLength: the next set starts CapabilityLength bytes
    // after this one's header, so a body the client does not read cannot shift the sets after
    // it. A general set's fields are read whatever the length says; what is left of the
    // declared body is skipped, and the skip stops at the end of the data. A length below 8
    // skips nothing.
    [[nodiscard]] static std::expected<CapabilityMessage, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const CapabilityMessage&) const = default;
};

// The client's list: one general set (length 44, version 2, protocol 1.12, ioCode1 0x3FFF,
// extendedPDU 7, everything else 0).
[[nodiscard]] std::vector<CapabilityMessage> rdpdr_client_capabilities_new();
// The drive set (type 4, length 8, version 2, no body).
[[nodiscard]] CapabilityMessage drive_capability();

}  // namespace tessel::rdpdr
