// The clipboard capability PDU body (CLIPRDR_CAPS) and its one kind of set, the general set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

// generalFlags of the general capability set. Unknown bits are kept as received.
struct ClipboardGeneralCapabilityFlags {
    static constexpr std::uint32_t USE_LONG_FORMAT_NAMES = 0x02;
    static constexpr std::uint32_t STREAM_FILECLIP_ENABLED = 0x04;
    static constexpr std::uint32_t FILECLIP_NO_FILE_PATHS = 0x08;
    static constexpr std::uint32_t CAN_LOCK_CLIPDATA = 0x10;
    static constexpr std::uint32_t HUGE_FILE_SUPPORT_ENABLED = 0x20;

    std::uint32_t bits = 0;

    [[nodiscard]] constexpr bool contains(std::uint32_t flag) const noexcept {
        return (bits & flag) == flag;
    }
    bool operator==(const ClipboardGeneralCapabilityFlags&) const = default;
};

// V1 and V2 are the versions the protocol knows; any other number is kept as it came.
enum class GeneralCapabilityVersion : std::uint32_t { V1 = 1, V2 = 2 };

struct GeneralCapabilitySet {
    GeneralCapabilityVersion version = GeneralCapabilityVersion::V2;
    ClipboardGeneralCapabilityFlags flags{};
    bool operator==(const GeneralCapabilitySet&) const = default;
};

// CB_CAPSTYPE_GENERAL is the only capability set type; a set is its 4-byte header plus 8.
inline constexpr std::uint16_t CB_CAPSTYPE_GENERAL = 1;
inline constexpr std::size_t CAPABILITY_SET_SIZE = 12;

using CapabilitySet = GeneralCapabilitySet;

struct Capabilities {
    std::vector<CapabilitySet> capabilities;

    // cCapabilitiesSets, the pad, 12 bytes per set.
    [[nodiscard]] std::size_t size() const noexcept {
        return 4 + CAPABILITY_SET_SIZE * capabilities.size();
    }
    [[nodiscard]] std::string_view name() const noexcept { return "CLIPRDR_CAPS"; }
    // More than 65,535 sets: invalid field "cCapabilitiesSets" "too many elements"
    // (context "CLIPRDR_CAPS").
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Reads the count, the pad and every set; lengthCapability is not used (a general set is
    // always 12 bytes). Errors: short input (in Capabilities, CapabilitySet or
    // GeneralCapabilitySet), a set type other than 1 (invalid field "capabilitySetType").
    [[nodiscard]] static std::expected<Capabilities, core::DecodeError> decode(
        core::ReadCursor& src);

    // The flags of the first set; none without a set.
    [[nodiscard]] ClipboardGeneralCapabilityFlags flags() const noexcept {
        return capabilities.empty() ? ClipboardGeneralCapabilityFlags{}
                                    : capabilities.front().flags;
    }
    bool operator==(const Capabilities&) const = default;
};

// The client's own list: one general set, V2, long names, file streams, no file paths and
// clipboard-data locks (0x1E); huge files are not offered.
[[nodiscard]] Capabilities cliprdr_client_capabilities();

// The negotiated set: the version when both sides name the same one, else V1; the flags both
// sides have. A server without a set counts as V1 with no flags.
[[nodiscard]] GeneralCapabilitySet negotiate_capabilities(const GeneralCapabilitySet& client,
                                                          const Capabilities& server) noexcept;

}  // namespace tessel::cliprdr
