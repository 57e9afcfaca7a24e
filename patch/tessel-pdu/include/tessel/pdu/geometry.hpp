// Rectangles shared by several message families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::geometry {

// left, top, right, bottom as u16, bounds included; the values are not validated.
struct InclusiveRectangle {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t right = 0;
    std::uint16_t bottom = 0;

    static constexpr std::size_t FIXED_SIZE = 8;
    [[nodiscard]] std::string_view name() const noexcept { return "InclusiveRectangle"; }
    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<InclusiveRectangle, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const InclusiveRectangle&) const = default;
};

}  // namespace tessel::pdu::geometry
