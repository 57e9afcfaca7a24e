// Display control PDU encoding, decoding and monitor entry validation.
#include "tessel/displaycontrol/pdu.hpp"

#include <limits>

#include "tessel/core/try.hpp"

namespace tessel::displaycontrol {

namespace {

constexpr std::string_view PDU_ENCODE =
    "<tessel_displaycontrol::pdu::DisplayControlPdu as tessel_core::encode::Encode>::encode";
constexpr std::string_view PDU_DECODE =
    "<tessel_displaycontrol::pdu::DisplayControlPdu as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view CAPS_ENCODE = "DisplayControlCapabilities";
constexpr std::string_view LAYOUT_ENCODE = "DisplayControlMonitorLayout";
constexpr std::string_view ENTRY_ENCODE = "MonitorLayoutEntry";
constexpr std::string_view CAPS_DECODE =
    "<tessel_displaycontrol::pdu::DisplayControlCapabilities as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view AREA = "tessel_displaycontrol::pdu::calculate_monitor_area";
constexpr std::string_view NEW_IMPL = "tessel_displaycontrol::pdu::MonitorLayoutEntry::new_impl";
constexpr std::string_view SCALE = "tessel_displaycontrol::pdu::validate_desktop_scale_factor";
constexpr std::string_view PHYSICAL = "tessel_displaycontrol::pdu::validate_physical_dimensions";

constexpr std::size_t HEADER = 8;

}  // namespace

std::expected<DisplayControlCapabilities, core::DecodeError> DisplayControlCapabilities::create(
    std::uint32_t n, std::uint32_t a, std::uint32_t b) {
    if (n > 1024)
        return std::unexpected(
            core::DecodeError::invalid_field(AREA, "NumMonitors", "Too many monitors"));
    if (a > 16'384 || b > 16'384) {
        return std::unexpected(core::DecodeError::invalid_field(AREA, "MaxMonitorAreaFactor",
                                                                "Invalid monitor area factor"));
    }
    return DisplayControlCapabilities{n, a, b, std::uint64_t{n} * a * b};
}

std::expected<DisplayControlCapabilities, core::DecodeError> DisplayControlCapabilities::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(CAPS_DECODE, 12));
    const std::uint32_t n = src.read_u32();
    const std::uint32_t a = src.read_u32();
    const std::uint32_t b = src.read_u32();
    return create(n, a, b);
}

std::expected<MonitorLayoutEntry, core::EncodeError> MonitorLayoutEntry::new_primary(
    std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> physical,
    std::uint32_t requested_width) {
    using E = core::EncodeError;
    if (width < 200 || width > 8192) {
        return std::unexpected(
            E::invalid_field(NEW_IMPL, "Width", "Monitor width is out of range"));
    }
    if (height < 200 || height > 8192) {
        return std::unexpected(
            E::invalid_field(NEW_IMPL, "Height", "Monitor height is out of range"));
    }
    MonitorLayoutEntry e;
    e.is_primary = true;
    e.width = width;
    e.height = height;
    e.orientation = requested_width > height ? 0 : 90;
    if (scale) {
        if (*scale < 100 || *scale > 500) {
            return std::unexpected(E::invalid_field(SCALE, "DesktopScaleFactor",
                                                    "Desktop scale factor is out of range"));
        }
        e.desktop_scale_factor = *scale;
        e.device_scale_factor = 100;
    }
    if (physical) {
        const auto [pw, ph] = *physical;
        if (pw < 10 || pw > 10'000) {
            return std::unexpected(
                E::invalid_field(PHYSICAL, "PhysicalWidth", "Physical width is out of range"));
        }
        if (ph < 10 || ph > 10'000) {
            return std::unexpected(
                E::invalid_field(PHYSICAL, "PhysicalHeight", "Physical height is out of range"));
        }
        e.physical_width = pw;
        e.physical_height = ph;
    }
    return e;
}

std::size_t DisplayControlPdu::size() const noexcept {
    if (std::holds_alternative<DisplayControlCapabilities>(body)) return 20;
    return 16 +
           MonitorLayoutEntry::SIZE * std::get<DisplayControlMonitorLayout>(body).monitors.size();
}

std::expected<void, core::EncodeError> DisplayControlPdu::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(PDU_ENCODE, HEADER));
    if (const auto* caps = std::get_if<DisplayControlCapabilities>(&body)) {
        dst.write_u32(TYPE_CAPS);
        dst.write_u32(20);
        TESSEL_TRY(dst.ensure(CAPS_ENCODE, 12));
        dst.write_u32(caps->max_num_monitors);
        dst.write_u32(caps->max_monitor_area_factor_a);
        dst.write_u32(caps->max_monitor_area_factor_b);
        return {};
    }
    const auto& layout = std::get<DisplayControlMonitorLayout>(body);
    const std::uint64_t length =
        16 + std::uint64_t{MonitorLayoutEntry::SIZE} * layout.monitors.size();
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(
            core::EncodeError::invalid_field(PDU_ENCODE, "pdu size", "too many elements"));
    }
    if (layout.monitors.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(core::EncodeError::invalid_field(PDU_ENCODE, "NumMonitors",
                                                                "Number of monitors is too big"));
    }
    dst.write_u32(TYPE_MONITOR_LAYOUT);
    dst.write_u32(static_cast<std::uint32_t>(length));
    TESSEL_TRY(dst.ensure(LAYOUT_ENCODE, 8));
    dst.write_u32(static_cast<std::uint32_t>(MonitorLayoutEntry::SIZE));
    dst.write_u32(static_cast<std::uint32_t>(layout.monitors.size()));
    for (const auto& m : layout.monitors) {
        TESSEL_TRY(dst.ensure(ENTRY_ENCODE, MonitorLayoutEntry::SIZE));
        dst.write_u32(m.is_primary ? 1 : 0);
        dst.write_i32(m.left);
        dst.write_i32(m.top);
        dst.write_u32(m.width);
        dst.write_u32(m.height);
        dst.write_u32(m.physical_width);
        dst.write_u32(m.physical_height);
        dst.write_u32(m.orientation);
        dst.write_u32(m.desktop_scale_factor);
        dst.write_u32(m.device_scale_factor);
    }
    return {};
}

std::expected<DisplayControlPdu, core::DecodeError> DisplayControlPdu::decode(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(PDU_DECODE, HEADER));
    const std::uint32_t type = src.read_u32();
    const std::uint32_t length = src.read_u32();
    if (length < HEADER)
        return std::unexpected(core::DecodeError::invalid_field(PDU_DECODE, "Length", "too short"));
    TESSEL_TRY(src.ensure(PDU_DECODE, length - HEADER));
    core::ReadCursor body = src.split(length - HEADER);
    if (type == TYPE_CAPS) {
        TESSEL_TRY_ASSIGN(auto caps, DisplayControlCapabilities::decode(body));
        return DisplayControlPdu{caps};
    }
    if (type == TYPE_MONITOR_LAYOUT) {
        TESSEL_TRY(body.ensure(PDU_DECODE, 8));
        if (body.read_u32() != MonitorLayoutEntry::SIZE) {
            return std::unexpected(
                core::DecodeError::invalid_field(PDU_DECODE, "MonitorLayoutSize", "invalid size"));
        }
        const std::size_t n = body.read_u32();
        if (n > body.len() / MonitorLayoutEntry::SIZE) {
            return std::unexpected(core::DecodeError::not_enough_bytes(
                PDU_DECODE, body.len(), n * MonitorLayoutEntry::SIZE));
        }
        DisplayControlMonitorLayout layout;
        for (std::size_t i = 0; i < n; ++i) {
            MonitorLayoutEntry m;
            m.is_primary = body.read_u32() == 1;
            m.left = body.read_i32();
            m.top = body.read_i32();
            m.width = body.read_u32();
            m.height = body.read_u32();
            m.physical_width = body.read_u32();
            m.physical_height = body.read_u32();
            m.orientation = body.read_u32();
            m.desktop_scale_factor = body.read_u32();
            m.device_scale_factor = body.read_u32();
            layout.monitors.push_back(m);
        }
        return DisplayControlPdu{std::move(layout)};
    }
    return std::unexpected(
        core::DecodeError::invalid_field(PDU_DECODE, "Type", "unknown display control PDU type"));
}

}  // namespace tessel::displaycontrol
