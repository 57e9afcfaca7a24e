// Surface pixels: dirty tracking, blits, extraction and fills.
#include "rdp/egfx/surface.hpp"

#include <algorithm>
#include <cstring>

#include "core/log.hpp"

namespace tolvarin::rdp::egfx {

namespace {
constexpr std::string_view TARGET = "tolvarin_desktop_lib::rdp::egfx::surface";
// Only this many recent dirty rectangles are checked for containment.
constexpr std::size_t DIRTY_LOOKBACK = 4;

bool contains(const Rect& outer, const Rect& r) noexcept {
    return outer.left <= r.left && outer.top <= r.top && r.right <= outer.right &&
           r.bottom <= outer.bottom;
}
}  // namespace

void Surface::push_dirty(const Rect& r) {
    const std::size_t n = std::min(dirty.size(), DIRTY_LOOKBACK);
    for (std::size_t i = dirty.size() - n; i < dirty.size(); ++i)
        if (contains(dirty[i], r)) return;
    dirty.push_back(r);
}

void Surface::blit(std::size_t x, std::size_t y, std::size_t w, std::size_t h,
                   std::span<const std::uint8_t> data) {
    if (w == 0 || h == 0) return;
    if (data.size() != w * h * 4) {
        TLOG_WARN(TARGET,
                  "EGFX: surface {} bitmap size mismatch: got {} bytes, expected {} ({}x{})", id,
                  data.size(), w * h * 4, w, h);
        return;
    }
    const std::size_t cols = x >= width ? 0 : std::min<std::size_t>(w, width - x);
    const std::size_t rows = y >= height ? 0 : std::min<std::size_t>(h, height - y);
    if (cols == 0 || rows == 0) return;
    for (std::size_t row = 0; row < rows; ++row)
        std::memcpy(pixels.data() + ((y + row) * width + x) * 4, data.data() + row * w * 4,
                    cols * 4);
    push_dirty({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                static_cast<std::uint16_t>(x + cols), static_cast<std::uint16_t>(y + rows)});
}

void Surface::blit_clearcodec(std::size_t x, std::size_t y, std::size_t w, std::size_t h,
                              std::span<const std::uint8_t> data) {
    if (w == 0 || h == 0 || data.size() != w * h * 4) return;
    const std::size_t cols = x >= width ? 0 : std::min<std::size_t>(w, width - x);
    const std::size_t rows = y >= height ? 0 : std::min<std::size_t>(h, height - y);
    if (cols == 0 || rows == 0) return;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t* src = data.data() + row * w * 4;
        std::uint8_t* dst = pixels.data() + ((y + row) * width + x) * 4;
        for (std::size_t c = 0; c < cols; ++c, src += 4, dst += 4)
            if (src[3] != 0) std::memcpy(dst, src, 4);
    }
    push_dirty({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                static_cast<std::uint16_t>(x + cols), static_cast<std::uint16_t>(y + rows)});
}

PixelBlock Surface::extract(const Rect& r) const {
    if (is_empty(r)) return {};
    const std::size_t right = std::min<std::size_t>(width, r.right);
    const std::size_t bottom = std::min<std::size_t>(height, r.bottom);
    if (r.left >= right || r.top >= height) return {};
    PixelBlock b;
    b.width = static_cast<std::uint16_t>(right - r.left);
    b.height = static_cast<std::uint16_t>(bottom - r.top);
    b.pixels.resize(std::size_t{b.width} * b.height * 4);
    for (std::size_t row = 0; row < b.height; ++row)
        std::memcpy(b.pixels.data() + row * b.width * 4,
                    pixels.data() + ((r.top + row) * width + r.left) * 4, std::size_t{b.width} * 4);
    return b;
}

void Surface::fill(const Rect& r, const std::uint8_t rgba[4]) {
    // The colour is loaded once: read through the pointer, it could alias the pixels and
    // would be reloaded for every pixel instead of the loop being vectorised.
    std::uint32_t word;
    std::memcpy(&word, rgba, 4);
    for (std::size_t y = r.top; y < r.bottom; ++y) {
        std::uint8_t* p = pixels.data() + (y * width + r.left) * 4;
        for (std::size_t x = r.left; x < r.right; ++x, p += 4) std::memcpy(p, &word, 4);
    }
    push_dirty(r);
}

}  // namespace tolvarin::rdp::egfx
