// The clipboard capability PDU body and capability negotiation.
#include "tessel/cliprdr/capabilities.hpp"

#include <algorithm>
#include <limits>

#include "tessel/core/codec.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view CAPS_DECODE_CTX =
    "<tessel_cliprdr::pdu::capabilities::Capabilities as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view SET_DECODE_CTX =
    "<tessel_cliprdr::pdu::capabilities::CapabilitySet as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view GENERAL_DECODE_CTX =
    "<tessel_cliprdr::pdu::capabilities::GeneralCapabilitySet as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CAPS_ENCODE_CTX =
    "<tessel_cliprdr::pdu::capabilities::Capabilities as tessel_core::encode::Encode>::encode";

// The flags the client offers: everything it implements, which excludes huge files.
constexpr std::uint32_t CLIENT_FLAGS = ClipboardGeneralCapabilityFlags::USE_LONG_FORMAT_NAMES |
                                       ClipboardGeneralCapabilityFlags::STREAM_FILECLIP_ENABLED |
                                       ClipboardGeneralCapabilityFlags::FILECLIP_NO_FILE_PATHS |
                                       ClipboardGeneralCapabilityFlags::CAN_LOCK_CLIPDATA;

}  // namespace

std::expected<void, core::EncodeError> Capabilities::encode(core::WriteCursor& dst) const {
    auto count =
        core::cast_length<std::uint16_t>("CLIPRDR_CAPS", "cCapabilitiesSets", capabilities.size());
    if (!count) return std::unexpected(std::move(count).error());
    if (auto r = dst.ensure(CAPS_ENCODE_CTX, size()); !r) return r;
    dst.write_u16(*count);
    dst.write_u16(0);
    for (const auto& set : capabilities) {
        dst.write_u16(CB_CAPSTYPE_GENERAL);
        dst.write_u16(static_cast<std::uint16_t>(CAPABILITY_SET_SIZE));
        dst.write_u32(static_cast<std::uint32_t>(set.version));
        dst.write_u32(set.flags.bits);
    }
    return {};
}

std::expected<Capabilities, core::DecodeError> Capabilities::decode(core::ReadCursor& src) {
    if (auto r = src.ensure(CAPS_DECODE_CTX, 4); !r) return std::unexpected(std::move(r).error());
    const std::uint16_t count = src.read_u16();
    src.advance(2);
    Capabilities caps;
    // Sized by what the bytes can hold, not by the announced count.
    caps.capabilities.reserve(std::min<std::size_t>(count, src.len() / CAPABILITY_SET_SIZE));
    for (std::uint16_t i = 0; i < count; ++i) {
        if (auto r = src.ensure(SET_DECODE_CTX, 4); !r) {
            return std::unexpected(std::move(r).error());
        }
        const std::uint16_t type = src.read_u16();
        (void)src.read_u16();  // lengthCapability: a general set is always 12 bytes
        if (type != CB_CAPSTYPE_GENERAL) {
            return std::unexpected(core::DecodeError::invalid_field(
                SET_DECODE_CTX, "capabilitySetType", "invalid clipboard capability set type"));
        }
        if (auto r = src.ensure(GENERAL_DECODE_CTX, 8); !r) {
            return std::unexpected(std::move(r).error());
        }
        GeneralCapabilitySet set;
        set.version = static_cast<GeneralCapabilityVersion>(src.read_u32());
        set.flags.bits = src.read_u32();
        caps.capabilities.push_back(set);
    }
    return caps;
}

Capabilities cliprdr_client_capabilities() {
    return Capabilities{{GeneralCapabilitySet{GeneralCapabilityVersion::V2, {CLIENT_FLAGS}}}};
}

GeneralCapabilitySet negotiate_capabilities(const GeneralCapabilitySet& client,
                                            const Capabilities& server) noexcept {
    const GeneralCapabilitySet theirs = server.capabilities.empty()
                                            ? GeneralCapabilitySet{GeneralCapabilityVersion::V1, {}}
                                            : server.capabilities.front();
    GeneralCapabilitySet out;
    out.version = client.version == theirs.version ? client.version : GeneralCapabilityVersion::V1;
    out.flags.bits = client.flags.bits & theirs.flags.bits;
    return out;
}

}  // namespace tessel::cliprdr
