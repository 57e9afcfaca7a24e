// Where a batch of terminal output ends: the bytes of an incomplete UTF-8 sequence at its end
// are held back and sent in front of the next batch, so that the page never receives half a
// character. Only the last three bytes are looked at; nothing else is validated, so invalid bytes
// pass through and a complete sequence is never held back.
#pragma once

#include <cstddef>
#include <span>

namespace tolvarin::term {

// How many bytes at the end of `pending` (0 to 3) to hold back. With b1 the last byte:
//   nothing pending, b1 < 0x80, or b1 in 0xF8..0xFF                       0
//   b1 a lead byte (0xC0..0xF7)                                            1
//   b1 a continuation (0x80..0xBF), b2 the byte before it in 0xE0..0xF7    2
//   b1, b2 continuations, b3 the byte before them in 0xF0..0xF7            3
//   any other ending (a continuation with too few bytes before it, or
//   after a byte that cannot lead a longer sequence)                       0
[[nodiscard]] std::size_t utf8_cut_length(std::span<const std::byte> pending);

}  // namespace tolvarin::term
