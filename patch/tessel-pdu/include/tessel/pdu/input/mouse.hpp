// Pointer event bodies shared by fast-path and slow-path input: 6 bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::input {

using core::DecodeError;
using core::EncodeError;

inline constexpr std::size_t MOUSE_BODY_SIZE = 6;

// Pointer flags.
inline constexpr std::uint16_t PTRFLAGS_WHEEL_NEGATIVE = 0x0100;
inline constexpr std::uint16_t PTRFLAGS_WHEEL_ROTATION_MASK = 0x00FF;
inline constexpr std::uint16_t PTRFLAGS_WHEEL = 0x0200;
inline constexpr std::uint16_t PTRFLAGS_HWHEEL = 0x0400;
inline constexpr std::uint16_t PTRFLAGS_MOVE = 0x0800;
inline constexpr std::uint16_t PTRFLAGS_BUTTON1 = 0x1000;  // left
inline constexpr std::uint16_t PTRFLAGS_BUTTON2 = 0x2000;  // right
inline constexpr std::uint16_t PTRFLAGS_BUTTON3 = 0x4000;  // middle
inline constexpr std::uint16_t PTRFLAGS_DOWN = 0x8000;
inline constexpr std::uint16_t PTRXFLAGS_BUTTON1 = 0x0001;
inline constexpr std::uint16_t PTRXFLAGS_BUTTON2 = 0x0002;
inline constexpr std::uint16_t PTRXFLAGS_DOWN = 0x8000;

// Mouse event: on the wire the wheel units share the flags field (low 8 bits plus the
// negative bit); here they are apart.
struct MousePdu {
    std::uint16_t flags = 0;
    std::int16_t number_of_wheel_rotation_units = 0;
    std::uint16_t x_position = 0;
    std::uint16_t y_position = 0;

    // pointerFlags = flags | (units & 0xFF) | (units < 0 ? 0x0100 : 0), then x and y. With
    // fewer than 6 bytes of room nothing is written (not-enough-bytes, 6 expected).
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    // The inverse: with a wheel flag set, the low 9 bits are the two's-complement units and
    // are removed from `flags`.
    [[nodiscard]] static std::expected<MousePdu, DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] static constexpr std::size_t size() noexcept { return MOUSE_BODY_SIZE; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "MousePdu"; }
    bool operator==(const MousePdu&) const = default;
};

// Extended mouse event (buttons 4 and 5).
struct MouseXPdu {
    std::uint16_t flags = 0;
    std::uint16_t x_position = 0;
    std::uint16_t y_position = 0;

    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<MouseXPdu, DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] static constexpr std::size_t size() noexcept { return MOUSE_BODY_SIZE; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "MouseXPdu"; }
    bool operator==(const MouseXPdu&) const = default;
};

// Relative mouse event (movement deltas).
struct MouseRelPdu {
    std::uint16_t flags = 0;
    std::int16_t x_delta = 0;
    std::int16_t y_delta = 0;

    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<MouseRelPdu, DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] static constexpr std::size_t size() noexcept { return MOUSE_BODY_SIZE; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "MouseRelPdu"; }
    bool operator==(const MouseRelPdu&) const = default;
};

}  // namespace tessel::pdu::input
