// Aligned PER primitives used by MCS domain PDUs and the GCC conference PDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::per {

// Largest length the two-byte form carries (15 value bits).
inline constexpr std::size_t MAX_LENGTH = 0x7FFF;

// 1 byte below 0x80, else 2 bytes with the top bit set.
[[nodiscard]] constexpr std::size_t sizeof_length(std::size_t len) noexcept {
    return len < 0x80 ? 1 : 2;
}
// `len` must not exceed MAX_LENGTH (callers check it: it is a field limit).
void write_length(core::WriteCursor& dst, std::uint16_t len) noexcept;
// Reads a length determinant; a short input is InvalidField {field, "PER"} in `ctx`.
[[nodiscard]] std::expected<std::uint16_t, core::DecodeError> read_length(core::ReadCursor& src,
                                                                          std::string_view ctx,
                                                                          std::string_view field);

// INTEGER (min..) as u16 with a lower bound: written as value - min, big-endian.
void write_u16(core::WriteCursor& dst, std::uint16_t value, std::uint16_t min) noexcept;
// Reads value + min; a short input or a result above 65,535 is InvalidField {field, "PER"}.
[[nodiscard]] std::expected<std::uint16_t, core::DecodeError> read_u16(core::ReadCursor& src,
                                                                       std::uint16_t min,
                                                                       std::string_view ctx,
                                                                       std::string_view field);

// Unconstrained INTEGER with a one-byte length (1, 2 or 4 value bytes).
[[nodiscard]] std::size_t sizeof_integer(std::uint32_t value) noexcept;
void write_integer(core::WriteCursor& dst, std::uint32_t value) noexcept;
[[nodiscard]] std::expected<std::uint32_t, core::DecodeError> read_integer(core::ReadCursor& src,
                                                                           std::string_view ctx,
                                                                           std::string_view field);

}  // namespace tessel::pdu::per
