#include "conn/ws/utf8_check.hpp"

#include <cstdint>

namespace tolvarin::conn::ws {

bool is_utf8(std::span<const std::byte> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        // The allowed range of the second byte narrows for the lead bytes that could start an
        // overlong form, a surrogate or a code point past U+10FFFF.
        std::uint8_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - i <= extra) return false;
        const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k <= extra; ++k) {
            const auto c = static_cast<std::uint8_t>(bytes[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace tolvarin::conn::ws
