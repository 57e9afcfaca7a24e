// Capability sets: version table, flags word, V10_1's reserved block and the raw Unknown set.
#include "tessel/egfx/pdu/caps.hpp"

#include "tessel/core/codec.hpp"
#include "tessel/core/try.hpp"

namespace tessel::egfx::pdu {

namespace {
constexpr std::string_view CAPS_DECODE =
    "<tessel_egfx::pdu::cmd::CapabilitySet as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CAPS_ENCODE =
    "<tessel_egfx::pdu::cmd::CapabilitySet as tessel_core::encode::Encode>::encode";
// V10_1 carries 16 reserved bytes; every other known set one flags word.
constexpr std::size_t V10_1_DATA = 16;
constexpr std::size_t FLAGS_DATA = 4;
}  // namespace

std::optional<CapabilityVersion> capability_version_from_u32(std::uint32_t v) noexcept {
    switch (static_cast<CapabilityVersion>(v)) {
        case CapabilityVersion::V8:
        case CapabilityVersion::V8_1:
        case CapabilityVersion::V10:
        case CapabilityVersion::V10_1:
        case CapabilityVersion::V10_2:
        case CapabilityVersion::V10_3:
        case CapabilityVersion::V10_4:
        case CapabilityVersion::V10_5:
        case CapabilityVersion::V10_6:
        case CapabilityVersion::V10_6Err:
        case CapabilityVersion::V10_7:
        case CapabilityVersion::Unknown:
            return static_cast<CapabilityVersion>(v);
    }
    return std::nullopt;
}

std::string_view capability_version_name(CapabilityVersion v) noexcept {
    switch (v) {
        case CapabilityVersion::V8:
            return "V8";
        case CapabilityVersion::V8_1:
            return "V8_1";
        case CapabilityVersion::V10:
            return "V10";
        case CapabilityVersion::V10_1:
            return "V10_1";
        case CapabilityVersion::V10_2:
            return "V10_2";
        case CapabilityVersion::V10_3:
            return "V10_3";
        case CapabilityVersion::V10_4:
            return "V10_4";
        case CapabilityVersion::V10_5:
            return "V10_5";
        case CapabilityVersion::V10_6:
            return "V10_6";
        case CapabilityVersion::V10_6Err:
            return "V10_6Err";
        case CapabilityVersion::V10_7:
            return "V10_7";
        case CapabilityVersion::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::size_t CapabilitySet::size() const noexcept {
    if (version == CapabilityVersion::V10_1) return HEADER_SIZE + V10_1_DATA;
    if (version == CapabilityVersion::Unknown) return HEADER_SIZE + raw.size();
    return HEADER_SIZE + FLAGS_DATA;
}

std::expected<void, core::EncodeError> CapabilitySet::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(CAPS_ENCODE, size()));
    dst.write_u32(static_cast<std::uint32_t>(version));
    if (version == CapabilityVersion::V10_1) {
        dst.write_u32(V10_1_DATA);
        dst.write_zeros(V10_1_DATA);
    } else if (version == CapabilityVersion::Unknown) {
        TESSEL_TRY_ASSIGN(const auto len,
                          core::cast_length<std::uint32_t>(CAPS_ENCODE, "dataLength", raw.size()));
        dst.write_u32(len);
        dst.write_slice(raw);
    } else {
        dst.write_u32(FLAGS_DATA);
        dst.write_u32(flags);
    }
    return {};
}

std::expected<CapabilitySet, core::DecodeError> CapabilitySet::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(CAPS_DECODE, HEADER_SIZE));
    const std::uint32_t word = src.read_u32();
    const auto version = capability_version_from_u32(word);
    if (!version) {
        src.rewind(4);
        return std::unexpected(
            core::DecodeError::invalid_field(CAPS_DECODE, "version", "invalid capability version"));
    }
    const std::uint32_t data_len = src.read_u32();
    if (src.len() < data_len) {
        src.rewind(HEADER_SIZE);
        return std::unexpected(
            core::DecodeError::not_enough_bytes(CAPS_DECODE, src.len() - 8, data_len));
    }
    core::ReadCursor data = src.split(data_len);
    CapabilitySet set{*version, 0, {}};
    if (*version == CapabilityVersion::V10_1) {
        TESSEL_TRY(data.ensure(CAPS_DECODE, V10_1_DATA));
    } else if (*version == CapabilityVersion::Unknown) {
        const auto bytes = data.read_remaining();
        set.raw.assign(bytes.begin(), bytes.end());
    } else {
        TESSEL_TRY(data.ensure(CAPS_DECODE, FLAGS_DATA));
        set.flags = data.read_u32();
    }
    return set;
}

}  // namespace tessel::egfx::pdu
