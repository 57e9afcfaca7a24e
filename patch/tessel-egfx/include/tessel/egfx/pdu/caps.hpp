// Graphics capability sets (RDPGFX_CAPSET): the version constants, their flags and the
// encoding shared by CapabilitiesAdvertise and CapabilitiesConfirm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::egfx::pdu {

enum class CapabilityVersion : std::uint32_t {
    V8 = 0x0008'0004,
    V8_1 = 0x0008'0105,
    V10 = 0x000A'0002,
    V10_1 = 0x000A'0100,
    V10_2 = 0x000A'0200,
    V10_3 = 0x000A'0301,
    V10_4 = 0x000A'0400,
    V10_5 = 0x000A'0502,
    V10_6 = 0x000A'0600,
    V10_6Err = 0x000A'0601,
    V10_7 = 0x000A'0701,
    Unknown = 0x000A'0702,  // kept as raw bytes
};
[[nodiscard]] std::optional<CapabilityVersion> capability_version_from_u32(
    std::uint32_t v) noexcept;
[[nodiscard]] std::string_view capability_version_name(CapabilityVersion v) noexcept;

// Flag bits of the flags variants; a flags word keeps bits that have no name.
namespace caps_flags {
inline constexpr std::uint32_t THIN_CLIENT = 0x01;
inline constexpr std::uint32_t SMALL_CACHE = 0x02;
inline constexpr std::uint32_t AVC420_ENABLED = 0x10;
inline constexpr std::uint32_t AVC_DISABLED = 0x20;
inline constexpr std::uint32_t AVC_THIN_CLIENT = 0x40;
inline constexpr std::uint32_t SCALEDMAP_DISABLE = 0x80;
}  // namespace caps_flags

// One capability set. `flags` is meaningful for every version but V10_1 (16 reserved bytes)
// and Unknown, whose data is kept in `raw` as received.
struct CapabilitySet {
    static constexpr std::size_t HEADER_SIZE = 8;
    CapabilityVersion version = CapabilityVersion::V8;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> raw;

    [[nodiscard]] static CapabilitySet with_flags(CapabilityVersion v, std::uint32_t f) {
        return CapabilitySet{v, f, {}};
    }
    [[nodiscard]] bool has_flags() const noexcept {
        return version != CapabilityVersion::V10_1 && version != CapabilityVersion::Unknown;
    }
    [[nodiscard]] std::string_view name() const noexcept { return "CapabilitySet"; }
    // 12 for every flags variant, 24 for V10_1, 8 + data for Unknown.
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // The cursor always advances by capsDataLength; data beyond what the version reads is
    // ignored.
    [[nodiscard]] static std::expected<CapabilitySet, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const CapabilitySet&) const = default;
};

}  // namespace tessel::egfx::pdu
