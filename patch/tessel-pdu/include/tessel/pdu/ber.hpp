// The BER subset of the MCS connect PDUs: definite lengths (short, 0x81, 0x82 forms),
// universal and application tags, INTEGER, BOOLEAN, ENUMERATED and OCTET STRING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::ber {

inline constexpr std::uint8_t TAG_BOOLEAN = 0x01;
inline constexpr std::uint8_t TAG_INTEGER = 0x02;
inline constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
inline constexpr std::uint8_t TAG_ENUMERATED = 0x0A;
inline constexpr std::uint8_t TAG_SEQUENCE = 0x30;  // constructed

// Shortest definite form: 1 byte below 0x80, 0x81 nn below 0x100, else 0x82 nnnn.
[[nodiscard]] constexpr std::size_t sizeof_length(std::size_t len) noexcept {
    return len < 0x80 ? 1 : (len < 0x100 ? 2 : 3);
}
void write_length(core::WriteCursor& dst, std::uint16_t len) noexcept;
// Reads a definite length of up to two bytes; other forms are InvalidField {field, "BER length"}.
[[nodiscard]] std::expected<std::uint16_t, core::DecodeError> read_length(core::ReadCursor& src,
                                                                          std::string_view ctx,
                                                                          std::string_view field);

// Application tag of the two-byte form (7F nn), as the MCS connect PDUs use it.
[[nodiscard]] constexpr std::size_t sizeof_application_tag(std::size_t content) noexcept {
    return 2 + sizeof_length(content);
}
void write_application_tag(core::WriteCursor& dst, std::uint8_t tag, std::uint16_t len) noexcept;
// Checks the tag and returns the content length.
[[nodiscard]] std::expected<std::uint16_t, core::DecodeError> read_application_tag(
    core::ReadCursor& src, std::uint8_t tag, std::string_view ctx);

// A universal tag byte followed by a length.
void write_universal_tag(core::WriteCursor& dst, std::uint8_t tag, std::uint16_t len) noexcept;
[[nodiscard]] std::expected<std::uint16_t, core::DecodeError> read_universal_tag(
    core::ReadCursor& src, std::uint8_t tag, std::string_view ctx, std::string_view field);

// INTEGER, shortest unsigned big-endian form (peers read it unsigned); reads up to 5 bytes.
[[nodiscard]] std::size_t sizeof_integer(std::uint32_t value) noexcept;
void write_integer(core::WriteCursor& dst, std::uint32_t value) noexcept;
[[nodiscard]] std::expected<std::uint32_t, core::DecodeError> read_integer(core::ReadCursor& src,
                                                                           std::string_view ctx,
                                                                           std::string_view field);

void write_bool(core::WriteCursor& dst, bool value) noexcept;
[[nodiscard]] std::expected<bool, core::DecodeError> read_bool(core::ReadCursor& src,
                                                               std::string_view ctx,
                                                               std::string_view field);

void write_enumerated(core::WriteCursor& dst, std::uint8_t value) noexcept;
[[nodiscard]] std::expected<std::uint8_t, core::DecodeError> read_enumerated(
    core::ReadCursor& src, std::string_view ctx, std::string_view field);

[[nodiscard]] constexpr std::size_t sizeof_octet_string(std::size_t len) noexcept {
    return 1 + sizeof_length(len) + len;
}
void write_octet_string(core::WriteCursor& dst, core::Bytes bytes) noexcept;
// A view of the string's bytes in the input.
[[nodiscard]] std::expected<core::Bytes, core::DecodeError> read_octet_string(
    core::ReadCursor& src, std::string_view ctx, std::string_view field);

}  // namespace tessel::pdu::ber
