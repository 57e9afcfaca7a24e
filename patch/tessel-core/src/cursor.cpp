// Out-of-line parts of the byte cursors.
#include "tessel/core/cursor.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessel::core {

namespace detail {
void cursor_overrun(const char* what, std::size_t pos, std::size_t need,
                    std::size_t total) noexcept {
    std::fprintf(stderr,
                 "tessel_core: unchecked %s past the end (position %zu, %zu bytes, buffer "
                 "%zu): a caller skipped its size check (this is a bug)\n",
                 what, pos, need, total);
    std::abort();
}
}  // namespace detail

std::expected<void, EncodeError> write_padding(WriteCursor& dst, std::size_t n) {
    if (auto r = dst.ensure("write_padding", n); !r) return r;
    dst.write_zeros(n);
    return {};
}

std::expected<void, DecodeError> read_padding(ReadCursor& src, std::size_t n) {
    if (auto r = src.ensure("read_padding", n); !r) return r;
    src.advance(n);
    return {};
}

}  // namespace tessel::core
