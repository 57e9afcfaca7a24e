// Display control PDUs: the server's capabilities and the client's monitor layout, with the
// range checks a monitor entry must pass before it is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::displaycontrol {

inline constexpr std::string_view CHANNEL_NAME = "Microsoft::Windows::RDS::DisplayControl";

inline constexpr std::uint32_t TYPE_MONITOR_LAYOUT = 2;
inline constexpr std::uint32_t TYPE_CAPS = 5;

namespace log_target {
inline constexpr std::string_view PDU = "tessel_displaycontrol::pdu";
}

struct DisplayControlCapabilities {
    std::uint32_t max_num_monitors = 0;
    std::uint32_t max_monitor_area_factor_a = 0;
    std::uint32_t max_monitor_area_factor_b = 0;
    std::uint64_t max_monitor_area = 0;

    // Checks the limits (at most 1,024 monitors, factors at most 16,384) and derives the area.
    static std::expected<DisplayControlCapabilities, core::DecodeError> create(
        std::uint32_t max_num_monitors, std::uint32_t factor_a, std::uint32_t factor_b);
    // The body after the header.
    static std::expected<DisplayControlCapabilities, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const DisplayControlCapabilities&) const = default;
};

struct MonitorLayoutEntry {
    bool is_primary = false;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    std::uint32_t orientation = 0;
    std::uint32_t desktop_scale_factor = 0;
    std::uint32_t device_scale_factor = 0;

    static constexpr std::size_t SIZE = 40;

    // The primary monitor at (0, 0). Width and height within 200..8,192; a scale factor within
    // 100..500; a physical size within 10..10,000 each. Orientation 0 (landscape) when
    // `requested_width` is greater than the height, else 90.
    static std::expected<MonitorLayoutEntry, core::EncodeError> new_primary(
        std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale_factor,
        std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size,
        std::uint32_t requested_width);
    bool operator==(const MonitorLayoutEntry&) const = default;
};

struct DisplayControlMonitorLayout {
    std::vector<MonitorLayoutEntry> monitors;
};

struct DisplayControlPdu {
    std::variant<DisplayControlCapabilities, DisplayControlMonitorLayout> body;

    [[nodiscard]] std::string_view name() const noexcept { return "DISPLAYCONTROL_HEADER"; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // A whole PDU (header and body).
    static std::expected<DisplayControlPdu, core::DecodeError> decode(core::ReadCursor& src);
};

}  // namespace tessel::displaycontrol
