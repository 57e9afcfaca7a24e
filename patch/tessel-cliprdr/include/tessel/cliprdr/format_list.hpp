// The format list PDU body (CLIPRDR_FORMAT_LIST) and the formats it announces. The list is
// kept in its encoded form; `get_formats` reads it with the negotiated name form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::cliprdr {

using ClipboardFormatId = std::uint32_t;

// Standard formats the clipboard code handles by number.
inline constexpr ClipboardFormatId CF_TEXT = 1;
inline constexpr ClipboardFormatId CF_DIB = 8;
inline constexpr ClipboardFormatId CF_UNICODETEXT = 13;
inline constexpr ClipboardFormatId CF_DIBV5 = 17;

struct ClipboardFormat {
    ClipboardFormatId id = 0;
    std::optional<std::string> name;  // UTF-8; none for a format without a name
    bool operator==(const ClipboardFormat&) const = default;
};

// A short format name field: 32 bytes of UTF-16 with its terminator.
inline constexpr std::size_t SHORT_FORMAT_NAME_SIZE = 32;
inline constexpr std::size_t SHORT_FORMAT_ENTRY_SIZE = 4 + SHORT_FORMAT_NAME_SIZE;

struct FormatList {
    bool ascii_names = false;           // CB_ASCII_NAMES: names are 8-bit text (read as UTF-8)
    std::vector<std::uint8_t> entries;  // the encoded entries, owned

    // Builds the entries from formats: long names (formatId, NUL-terminated UTF-16 name) or
    // short ones (36-byte entries). A short name that with its NUL needs more than 32 bytes
    // fails with the string encoder's NotEnoughBytes ("Encode string (UTF-16)") and nothing is
    // built. Names are always Unicode.
    [[nodiscard]] static std::expected<FormatList, core::EncodeError> from_formats(
        std::span<const ClipboardFormat> formats, bool use_long_names);

    // The formats in list order. Long names: entries while 6 or more bytes remain (fewer
    // trailing bytes are ignored). Short names: length / 36 entries (a remainder is ignored).
    // An empty name gives a format without one. A name that does not decode fails the whole
    // call with a PduError of the decode kind, the string decoder's error as source.
    [[nodiscard]] std::expected<std::vector<ClipboardFormat>, core::PduError> get_formats(
        bool use_long_names) const;

    // Reads data_len body bytes (NotEnoughBytes when fewer remain).
    [[nodiscard]] static std::expected<FormatList, core::DecodeError> decode(core::ReadCursor& src,
                                                                             std::uint32_t data_len,
                                                                             bool ascii_names);
    bool operator==(const FormatList&) const = default;
};

}  // namespace tessel::cliprdr
