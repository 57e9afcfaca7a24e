// The text of a recording (asciicast version 2): the header line, one event line per output
// batch, and the two pieces they are made of, the shortest number form and the string escaping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tolvarin::term {

// Widths and heights are written as unsigned 16-bit numbers; larger values are written as this
// (a terminal that large is an error of the caller, and a wrapped size would misdescribe it).
inline constexpr std::uint64_t kMaxRecordedSize = 65'535;

// Appends `{"version":2,"width":W,"height":H,"timestamp":T}` and a line feed, no spaces. W and H
// are clamped to kMaxRecordedSize; T is `now` in whole seconds since the Unix epoch, truncated,
// and 0 for an instant before 1970.
void append_header_line(std::string& out, std::uint64_t width, std::uint64_t height,
                        std::chrono::system_clock::time_point now);

// Appends `[E,"o",D]` and a line feed: E is `seconds` as append_shortest_number writes it, D the
// batch as append_json_bytes writes it.
void append_event_line(std::string& out, double seconds, std::span<const std::byte> batch);

// Appends a finite double in the shortest form that reads back as the same number, as JSON
// writers do: plain decimal with at least one digit after the point when the decimal exponent
// is from -5 to 15 (2.0, 0.25, 0.00001, 1000000000000000.0), otherwise exponent notation
// without a plus sign or leading zeros in the exponent (5.2e-6, 1e16, 1.5e300).
void append_shortest_number(std::string& out, double value);

// Appends `bytes` as a JSON string (with its quotation marks): '"' as \", '\' as \\, 0x08 \b,
// 0x09 \t, 0x0A \n, 0x0C \f, 0x0D \r, other bytes below 0x20 as \u00xx (lower-case hex); valid
// UTF-8, DEL included, is copied unchanged. Every maximal part of an ill-formed sequence (a
// stray continuation byte, a truncated sequence, an overlong form, a surrogate, a code point
// above U+10FFFF, bytes 0xC0, 0xC1, 0xF5..0xFF) is written as \ufffd, so that the line is always
// valid UTF-8 and valid JSON.
void append_json_bytes(std::string& out, std::span<const std::byte> bytes);

}  // namespace tolvarin::term
