// One server surface of the graphics pipeline as 32-bit pixels (red green blue alpha, rows
// packed), with the rectangles changed since the last frame output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessel/egfx/pdu/common.hpp"

namespace tolvarin::rdp::egfx {

// left, top, right, bottom with right and bottom exclusive; empty unless left < right and
// top < bottom.
using Rect = tessel::egfx::pdu::Rect16;
[[nodiscard]] inline bool is_empty(const Rect& r) noexcept {
    return r.left >= r.right || r.top >= r.bottom;
}

// An extracted block of pixels.
struct PixelBlock {
    std::vector<std::uint8_t> pixels;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    [[nodiscard]] bool empty() const noexcept { return width == 0 || height == 0; }
};

struct Surface {
    std::uint16_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 4
    std::vector<Rect> dirty;
    std::uint32_t output_x = 0;
    std::uint32_t output_y = 0;
    bool mapped = false;

    // Appends r unless one of the last four entries contains it.
    void push_dirty(const Rect& r);
    // Copies an opaque w × h block at (x, y), clipped to the surface, and marks it dirty. A
    // data length other than w × h × 4 is logged and ignored.
    void blit(std::size_t x, std::size_t y, std::size_t w, std::size_t h,
              std::span<const std::uint8_t> data);
    // ClearCodec's variant: only pixels with a non-zero alpha are copied; a size mismatch is
    // dropped silently; the whole clipped rectangle is marked dirty.
    void blit_clearcodec(std::size_t x, std::size_t y, std::size_t w, std::size_t h,
                         std::span<const std::uint8_t> data);
    // A copy of r clipped to the surface (empty when nothing is left).
    [[nodiscard]] PixelBlock extract(const Rect& r) const;
    // Fills r (already clipped) with one colour and marks it dirty.
    void fill(const Rect& r, const std::uint8_t rgba[4]);
};

}  // namespace tolvarin::rdp::egfx
