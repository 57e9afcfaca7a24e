// The chained UTF-16LE encoder (see the header).
#include "pure/wide_chain.hpp"

#include <utility>

namespace tolvarin::util {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The scalar at `i` of `text`, advancing `i`; a bad sequence gives REPLACEMENT and advances
// over its maximal valid prefix (at least one byte), as Unicode's "substitution of maximal
// subparts" reads it.
char32_t next_scalar(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The range the second byte must fall in, which rules out overlong forms, surrogates and
    // values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++i;
        return REPLACEMENT;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 1; n < length; ++n, ++k) {
        if (k >= text.size()) {
            i = k;
            return REPLACEMENT;
        }
        const std::uint8_t b = byte(k);
        const std::uint8_t lo = n == 1 ? low : 0x80;
        const std::uint8_t hi = n == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            i = k;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

// The next code unit of the chain, moving through its parts; nothing at the end.
std::optional<std::uint16_t> next_unit(WideChain& c) noexcept {
    if (c.pending_unit) return std::exchange(c.pending_unit, std::nullopt);
    for (;;) {
        switch (c.part) {
            case WideChain::Part::Prefix:
                if (c.position < c.prefix.size()) return c.prefix[c.position++];
                c.part = WideChain::Part::Text;
                c.position = 0;
                continue;
            case WideChain::Part::Text:
                if (c.position < c.text.size()) {
                    char32_t cp = next_scalar(c.text, c.position);
                    if (cp < 0x10000) return static_cast<std::uint16_t>(cp);
                    cp -= 0x10000;
                    c.pending_unit = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
                    return static_cast<std::uint16_t>(0xD800 + (cp >> 10));
                }
                c.part = WideChain::Part::Suffix;
                c.position = 0;
                continue;
            case WideChain::Part::Suffix:
                if (c.position < c.suffix.size()) return c.suffix[c.position++];
                c.part = WideChain::Part::Done;
                continue;
            case WideChain::Part::Done:
                return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::uint8_t> wide_chain_next(WideChain& chain) noexcept {
    if (chain.pending_byte) return std::exchange(chain.pending_byte, std::nullopt);
    const auto unit = next_unit(chain);
    if (!unit) return std::nullopt;
    chain.pending_byte = static_cast<std::uint8_t>(*unit >> 8);
    return static_cast<std::uint8_t>(*unit & 0xFF);
}

}  // namespace tolvarin::util
