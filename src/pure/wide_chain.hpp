// UTF-8 text to UTF-16LE bytes, one byte at a time, with optional code units chained before
// and after the text: the encoding behind the wide strings that Windows interfaces take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolvarin::util {

// The state of one pass over prefix, text and suffix. The views must outlive the chain.
// Thread-safety: one owner.
struct WideChain {
    std::span<const std::uint16_t> prefix{};
    std::string_view text{};
    std::span<const std::uint16_t> suffix{};

    // Where the pass stands: the part, the position in it, and a second unit (the low
    // surrogate of a pair) and a high byte still to hand out.
    enum class Part : std::uint8_t { Prefix, Text, Suffix, Done };
    Part part = Part::Prefix;
    std::size_t position = 0;
    std::optional<std::uint16_t> pending_unit{};
    std::optional<std::uint8_t> pending_byte{};
};

// The next byte: the prefix units, the text's units, then the suffix units, each unit low
// byte first; a character above U+FFFF is a surrogate pair, high surrogate first. A byte
// sequence of the text that is not UTF-8 gives U+FFFD for each maximal bad part. Nothing once
// all three are spent (and on every later call).
[[nodiscard]] std::optional<std::uint8_t> wide_chain_next(WideChain& chain) noexcept;

}  // namespace tolvarin::util
