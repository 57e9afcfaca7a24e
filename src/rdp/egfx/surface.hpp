// One server surface of the graphics pipeline as 32-bit pixels (red green blue alpha, rows
// packed), with what changed since the last frame output: a list of rectangles (fills, ClearCodec
// blits, refresh tiles) and, for blits, the changed pixels of each 64 × 64 block.
//
// Blits compare what they write with what the surface holds and record only the pixels that
// differ: a server that sends whole frames (H.264 at every frame end) then costs the page only
// what really changed. A block is compared only once the page is known to hold it (a tile of the
// whole block went out since the surface was created, mapped or reset); before that a blit
// records everything it writes, so pixels the page never received are not taken as unchanged.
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

// The changed part of one 64 × 64 block, in block coordinates (empty while right is 0), and
// whether the page holds the whole block.
struct BlockChange {
    std::uint8_t left = 0;
    std::uint8_t top = 0;
    std::uint8_t right = 0;
    std::uint8_t bottom = 0;
    bool synced = false;
    [[nodiscard]] bool empty() const noexcept { return right == 0; }
};

inline constexpr std::size_t CHANGE_BLOCK = 64;

struct Surface {
    std::uint16_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 4
    std::vector<Rect> dirty;
    std::uint32_t output_x = 0;
    std::uint32_t output_y = 0;
    bool mapped = false;

    // Changed pixels of blits by 64 × 64 block (row-major, sized on first use) and the indices
    // of the blocks that hold a change.
    std::vector<BlockChange> blocks;
    std::vector<std::uint32_t> changed_blocks;

    // Appends r unless one of the last four entries contains it.
    void push_dirty(const Rect& r);
    // Copies an opaque w × h block at (x, y), clipped to the surface, and records the pixels
    // that changed. Rows of `data` are `stride` bytes apart (0: w × 4). Data too short for w × h
    // pixels at that stride (or, packed, a length other than w × h × 4) is logged and ignored.
    void blit(std::size_t x, std::size_t y, std::size_t w, std::size_t h,
              std::span<const std::uint8_t> data, std::size_t stride = 0);
    // Appends the changed pixels of the blocks as rectangles in surface coordinates (blocks
    // joined along rows and then columns where their changes meet edge to edge) and clears them;
    // a block whose whole area goes out is from then on known to the page.
    void take_changes(std::vector<Rect>& out);
    // Forgets the recorded changes; with `forget_page` also what the page is known to hold (its
    // canvas was cleared, or another surface drew over this one's area).
    void clear_changes(bool forget_page);
    [[nodiscard]] bool has_changes() const noexcept { return !changed_blocks.empty(); }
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
