#include "term/core/utf8_cut.hpp"

namespace tolvarin::term {
namespace {

bool continuation(unsigned b) {
    return b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::size_t utf8_cut_length(std::span<const std::byte> pending) {
    const std::size_t n = pending.size();
    if (n == 0) return 0;
    const auto at = [&](std::size_t back) { return std::to_integer<unsigned>(pending[n - back]); };
    const unsigned b1 = at(1);
    if (b1 < 0x80 || b1 >= 0xF8) return 0;
    if (b1 >= 0xC0) return 1;
    // b1 is a continuation byte.
    if (n < 2) return 0;
    const unsigned b2 = at(2);
    if (b2 >= 0xE0 && b2 <= 0xF7) return 2;
    if (!continuation(b2)) return 0;
    if (n < 3) return 0;
    const unsigned b3 = at(3);
    return b3 >= 0xF0 && b3 <= 0xF7 ? 3 : 0;
}

}  // namespace tolvarin::term
