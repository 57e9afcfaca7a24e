// Capability sets.
#include "tessel/rdpdr/capabilities.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

namespace tessel::rdpdr {
namespace {

// Converts capability sets between wire bytes and structs, turns their flag words into text, and
// builds the sets the client itself offers. A message is a header whose type and version decide
// how the bytes after it are read: CapabilityMessage::decode reads the header, hands a General
// body to GeneralCapabilitySet, and steps over whatever the header's length still declares, so
// that messages can be decoded one after another from the same cursor. Encoding takes the same
// path after one check for the whole size. Nothing here keeps state between calls, and failures
// come back as error values.
struct FlagName {
    std::uint32_t bit;
    std::string_view name;
};

// Names come out in table order and each match clears its bits, so what is left after the loop has
// no name in the table and is shown as one hex number. A name of several bits matches only when
// all of them are set. One named bit plus an unnamed 0x40 gives the name followed by " | 0x40".
std::string flags_text(std::uint32_t bits, std::initializer_list<FlagName> names) {
    std::string out;
    auto add = [&](std::string_view term) {
        if (!out.empty()) out += " | ";
        out += term;
    };
    for (const auto& f : names) {
        if ((bits & f.bit) == f.bit) {
            add(f.name);
            bits &= ~f.bit;
        }
    }
    if (bits != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(bits));
        add(buf);
    }
    return out.empty() ? "(empty)" : out;
}

}  // namespace

std::string IoCode1::to_string() const {
    // Order matters here: REQUIRED is tested first, so a bit it covers is already cleared and is
    // not named again by a later entry.
    return flags_text(
        bits, {
                  {REQUIRED, "REQUIRED"},
                  {RDPDR_IRP_MJ_CREATE, "RDPDR_IRP_MJ_CREATE"},
                  {RDPDR_IRP_MJ_CLEANUP, "RDPDR_IRP_MJ_CLEANUP"},
                  {RDPDR_IRP_MJ_CLOSE, "RDPDR_IRP_MJ_CLOSE"},
                  {RDPDR_IRP_MJ_READ, "RDPDR_IRP_MJ_READ"},
                  {RDPDR_IRP_MJ_WRITE, "RDPDR_IRP_MJ_WRITE"},
                  {RDPDR_IRP_MJ_FLUSH_BUFFERS, "RDPDR_IRP_MJ_FLUSH_BUFFERS"},
                  {RDPDR_IRP_MJ_SHUTDOWN, "RDPDR_IRP_MJ_SHUTDOWN"},
                  {RDPDR_IRP_MJ_DEVICE_CONTROL, "RDPDR_IRP_MJ_DEVICE_CONTROL"},
                  {RDPDR_IRP_MJ_QUERY_VOLUME_INFORMATION, "RDPDR_IRP_MJ_QUERY_VOLUME_INFORMATION"},
                  {RDPDR_IRP_MJ_SET_VOLUME_INFORMATION, "RDPDR_IRP_MJ_SET_VOLUME_INFORMATION"},
                  {RDPDR_IRP_MJ_QUERY_INFORMATION, "RDPDR_IRP_MJ_QUERY_INFORMATION"},
                  {RDPDR_IRP_MJ_SET_INFORMATION, "RDPDR_IRP_MJ_SET_INFORMATION"},
                  {RDPDR_IRP_MJ_DIRECTORY_CONTROL, "RDPDR_IRP_MJ_DIRECTORY_CONTROL"},
                  {RDPDR_IRP_MJ_LOCK_CONTROL, "RDPDR_IRP_MJ_LOCK_CONTROL"},
                  {RDPDR_IRP_MJ_QUERY_SECURITY, "RDPDR_IRP_MJ_QUERY_SECURITY"},
                  {RDPDR_IRP_MJ_SET_SECURITY, "RDPDR_IRP_MJ_SET_SECURITY"},
              });
}

std::string ExtendedPdu::to_string() const {
    return flags_text(bits, {
                                {RDPDR_DEVICE_REMOVE_PDUS, "RDPDR_DEVICE_REMOVE_PDUS"},
                                {RDPDR_CLIENT_DISPLAY_NAME_PDU, "RDPDR_CLIENT_DISPLAY_NAME_PDU"},
                                {RDPDR_USER_LOGGEDON_PDU, "RDPDR_USER_LOGGEDON_PDU"},
                            });
}

std::expected<CapabilityHeader, core::DecodeError> CapabilityHeader::decode(core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::efs::CapabilityHeader::decode", SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    const std::uint16_t type = src.read_u16();
    // Must come before the cast, because the switch in CapabilityMessage::decode has no default
    // case and counts on one of these five types. An unknown type fails the decode; it is not
    // skipped by its length.
    if (type < 1 || type > 5) {
        return std::unexpected(
            core::DecodeError::invalid_field("try_from", "CapabilityType", "invalid value"));
    }
    CapabilityHeader h;
    h.cap_type = static_cast<CapabilityType>(type);
    h.length = src.read_u16();
    h.version = src.read_u32();
    return h;
}

void CapabilityHeader::encode_unchecked(core::WriteCursor& dst) const {
    dst.write_u16(static_cast<std::uint16_t>(cap_type));
    dst.write_u16(length);
    dst.write_u32(version);
}

std::expected<GeneralCapabilitySet, core::DecodeError> GeneralCapabilitySet::decode(
    core::ReadCursor& src, std::uint32_t version) {
    constexpr std::string_view ctx = "tessel_rdpdr::pdu::efs::GeneralCapabilitySet::decode";
    // The unchecked reads below take 32 bytes in all, and this is the one check that covers them.
    if (auto r = src.ensure(ctx, VERSION_01_SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    GeneralCapabilitySet g;
    g.os_type = src.read_u32();
    g.os_version = src.read_u32();
    g.protocol_major_version = src.read_u16();
    g.protocol_minor_version = src.read_u16();
    g.io_code_1 = IoCode1{src.read_u32()};
    g.io_code_2 = src.read_u32();
    g.extended_pdu = ExtendedPdu{src.read_u32()};
    g.extra_flags_1 = src.read_u32();
    g.extra_flags_2 = src.read_u32();
    // Only version 2 carries this last field, so it needs its own bounds check. For other versions
    // the member keeps its default.
    if (version == GENERAL_CAPABILITY_VERSION_02) {
        auto special = src.try_read_u32(ctx);
        if (!special) return std::unexpected(std::move(special).error());
        g.special_type_device_cap = *special;
    }
    return g;
}

// Writes 36 bytes whatever the version, special_type_device_cap included, so the header in front
// has to say version 2 and length 44 (8 + 36) for a reader to find the next message.
std::expected<void, core::EncodeError> GeneralCapabilitySet::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::GeneralCapabilitySet::encode", SIZE); !r) {
        return r;
    }
    dst.write_u32(os_type);
    dst.write_u32(os_version);
    dst.write_u16(protocol_major_version);
    dst.write_u16(protocol_minor_version);
    dst.write_u32(io_code_1.bits);
    dst.write_u32(io_code_2);
    dst.write_u32(extended_pdu.bits);
    dst.write_u32(extra_flags_1);
    dst.write_u32(extra_flags_2);
    dst.write_u32(special_type_device_cap);
    return {};
}

// Must agree with what encode writes, since encode reserves room by it. Types other than General
// are a bare header.
std::size_t CapabilityMessage::size() const noexcept {
    return CapabilityHeader::SIZE + (std::holds_alternative<GeneralCapabilitySet>(capability_data)
                                         ? GeneralCapabilitySet::SIZE
                                         : 0);
}

std::expected<void, core::EncodeError> CapabilityMessage::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::CapabilityMessage::encode", size()); !r) {
        return r;
    }
    // The header's length goes out as stored and is not computed from the data, so whoever builds
    // a message has to set it to match.
    header.encode_unchecked(dst);
    if (const auto* general = std::get_if<GeneralCapabilitySet>(&capability_data)) {
        return general->encode(dst);
    }
    return {};
}

std::expected<CapabilityMessage, core::DecodeError> CapabilityMessage::decode(
    core::ReadCursor& src) {
    auto header = CapabilityHeader::decode(src);
    if (!header) return std::unexpected(std::move(header).error());
    const std::size_t body_start = src.pos();
    // The declared length counts the header as well: 44 leaves a body of 36. A length of 8 or less
    // gives 0, where a plain subtraction would wrap round to a huge unsigned value.
    const std::size_t declared_body =
        header->length > CapabilityHeader::SIZE ? header->length - CapabilityHeader::SIZE : 0;
    CapabilityMessage msg{*header, PrinterCapability{}};
    switch (header->cap_type) {
        case CapabilityType::General: {
            auto general = GeneralCapabilitySet::decode(src, header->version);
            if (!general) return std::unexpected(std::move(general).error());
            msg.capability_data = *general;
            break;
        }
        case CapabilityType::Printer:
            msg.capability_data = PrinterCapability{};
            break;
        case CapabilityType::Port:
            msg.capability_data = PortCapability{};
            break;
        case CapabilityType::Drive:
            msg.capability_data = DriveCapability{};
            break;
        case CapabilityType::Smartcard:
            msg.capability_data = SmartcardCapability{};
            break;
    }
    const std::size_t read = src.pos() - body_start;
    // Skips the part of the body that was not read, such as the 4 bytes left when a version 1
    // General set declares length 44. The skip is cut to the bytes that remain, so a length
    // reaching past the input ends at its end without an error. A length smaller than what was
    // read moves nothing back.
    if (declared_body > read) src.advance(std::min(declared_body - read, src.len()));
    return msg;
}

// The length 44 is the 8-byte header plus the 36 bytes that GeneralCapabilitySet::encode writes,
// so a new field there means a new length here. Members not set below go out with their defaults.
std::vector<CapabilityMessage> rdpdr_client_capabilities_new() {
    GeneralCapabilitySet general;
    general.protocol_major_version = 1;
    general.protocol_minor_version = 12;
    general.io_code_1 = IoCode1{IoCode1::REQUIRED};
    general.extended_pdu = ExtendedPdu{ExtendedPdu::RDPDR_DEVICE_REMOVE_PDUS |
                                       ExtendedPdu::RDPDR_CLIENT_DISPLAY_NAME_PDU |
                                       ExtendedPdu::RDPDR_USER_LOGGEDON_PDU};
    std::vector<CapabilityMessage> list;
    list.push_back(CapabilityMessage{
        CapabilityHeader{CapabilityType::General, 44, GENERAL_CAPABILITY_VERSION_02}, general});
    return list;
}

// The length is 8 because the set has no body after its header.
CapabilityMessage drive_capability() {
    return CapabilityMessage{
        CapabilityHeader{CapabilityType::Drive, 8, DRIVE_CAPABILITY_VERSION_02}, DriveCapability{}};
}

}  // namespace tessel::rdpdr
