// Surface pixels: dirty tracking, blits, extraction and fills.
#include "rdp/egfx/surface.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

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

namespace {
// The first and last pixel (4-byte units) in which a and b differ; both equal n when none does.
std::pair<std::size_t, std::size_t> differing_span(const std::uint8_t* a, const std::uint8_t* b,
                                                   std::size_t n) noexcept {
    std::size_t first = 0;
    while (first < n && std::memcmp(a + first * 4, b + first * 4, 4) == 0) ++first;
    if (first == n) return {n, n};
    std::size_t last = n - 1;
    while (last > first && std::memcmp(a + last * 4, b + last * 4, 4) == 0) --last;
    return {first, last};
}
}  // namespace

void Surface::blit(std::size_t x, std::size_t y, std::size_t w, std::size_t h,
                   std::span<const std::uint8_t> data, std::size_t stride) {
    if (w == 0 || h == 0) return;
    const bool packed = stride == 0;
    if (packed) stride = w * 4;
    if (packed ? data.size() != w * h * 4
               : stride < w * 4 || data.size() < (h - 1) * stride + w * 4) {
        TLOG_WARN(TARGET,
                  "EGFX: surface {} bitmap size mismatch: got {} bytes, expected {} ({}x{})", id,
                  data.size(), packed ? w * h * 4 : (h - 1) * stride + w * 4, w, h);
        return;
    }
    const std::size_t cols = x >= width ? 0 : std::min<std::size_t>(w, width - x);
    const std::size_t rows = y >= height ? 0 : std::min<std::size_t>(h, height - y);
    if (cols == 0 || rows == 0) return;
    const std::size_t block_cols = (std::size_t{width} + CHANGE_BLOCK - 1) / CHANGE_BLOCK;
    if (blocks.empty())
        blocks.resize(block_cols * ((std::size_t{height} + CHANGE_BLOCK - 1) / CHANGE_BLOCK));
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t* src = data.data() + row * stride;
        std::uint8_t* dst = pixels.data() + ((y + row) * width + x) * 4;
        const std::size_t sy = y + row;
        const auto local_y = static_cast<std::uint8_t>(sy % CHANGE_BLOCK);
        BlockChange* block_row = blocks.data() + (sy / CHANGE_BLOCK) * block_cols;
        // One segment per block the row crosses.
        for (std::size_t at = 0; at < cols;) {
            const std::size_t sx = x + at;
            const std::size_t bx = sx / CHANGE_BLOCK;
            const std::size_t n = std::min(cols - at, (bx + 1) * CHANGE_BLOCK - sx);
            BlockChange& b = block_row[bx];
            std::size_t first = 0, last = n - 1;
            if (b.synced) {
                if (std::memcmp(dst + at * 4, src + at * 4, n * 4) == 0) {
                    at += n;
                    continue;
                }
                std::tie(first, last) = differing_span(dst + at * 4, src + at * 4, n);
            }
            std::memcpy(dst + (at + first) * 4, src + (at + first) * 4, (last - first + 1) * 4);
            const auto left = static_cast<std::uint8_t>(sx % CHANGE_BLOCK + first);
            const auto right = static_cast<std::uint8_t>(sx % CHANGE_BLOCK + last + 1);
            if (b.empty()) {
                changed_blocks.push_back(static_cast<std::uint32_t>(&b - blocks.data()));
                b.left = left;
                b.right = right;
                b.top = local_y;
                b.bottom = static_cast<std::uint8_t>(local_y + 1);
            } else {
                b.left = std::min(b.left, left);
                b.right = std::max(b.right, right);
                b.top = std::min(b.top, local_y);
                b.bottom = std::max(b.bottom, static_cast<std::uint8_t>(local_y + 1));
            }
            at += n;
        }
    }
}

void Surface::take_changes(std::vector<Rect>& out) {
    if (changed_blocks.empty()) return;
    const std::size_t block_cols = (std::size_t{width} + CHANGE_BLOCK - 1) / CHANGE_BLOCK;
    std::sort(changed_blocks.begin(), changed_blocks.end());
    // Runs along each block row, then runs of equal columns joined down the rows.
    struct Run {
        Rect r;
        bool open;  // reaches the bottom of its block row, so the row below may extend it
    };
    std::vector<Run> above, here;
    auto flush_above = [&] {
        for (const auto& run : above) out.push_back(run.r);
        above.clear();
    };
    std::size_t i = 0;
    while (i < changed_blocks.size()) {
        const std::size_t by = changed_blocks[i] / block_cols;
        const std::size_t y0 = by * CHANGE_BLOCK;
        const std::size_t block_h = std::min(CHANGE_BLOCK, std::size_t{height} - y0);
        here.clear();
        for (; i < changed_blocks.size() && changed_blocks[i] / block_cols == by; ++i) {
            const std::size_t bx = changed_blocks[i] % block_cols;
            BlockChange& b = blocks[changed_blocks[i]];
            const std::size_t x0 = bx * CHANGE_BLOCK;
            const std::size_t block_w = std::min(CHANGE_BLOCK, std::size_t{width} - x0);
            if (b.left == 0 && b.top == 0 && b.right == block_w && b.bottom == block_h)
                b.synced = true;
            const Rect r{static_cast<std::uint16_t>(x0 + b.left),
                         static_cast<std::uint16_t>(y0 + b.top),
                         static_cast<std::uint16_t>(x0 + b.right),
                         static_cast<std::uint16_t>(y0 + b.bottom)};
            b.left = b.top = b.right = b.bottom = 0;
            if (!here.empty()) {
                Run& last = here.back();
                if (last.r.right == r.left && last.r.top == r.top && last.r.bottom == r.bottom &&
                    r.left == x0) {
                    last.r.right = r.right;
                    continue;
                }
            }
            here.push_back({r, false});
        }
        // A run joins the one above it when both span the same columns and meet at the block
        // row's edge.
        const bool row_below_previous = !above.empty() && above.front().r.bottom == y0;
        std::vector<Run> next;
        next.reserve(here.size());
        for (auto& run : here) {
            run.open = run.r.bottom == y0 + block_h;
            if (row_below_previous && run.r.top == y0) {
                auto it = std::find_if(above.begin(), above.end(), [&](const Run& a) {
                    return a.open && a.r.left == run.r.left && a.r.right == run.r.right &&
                           a.r.bottom == y0;
                });
                if (it != above.end()) {
                    it->r.bottom = run.r.bottom;
                    it->open = run.open;
                    next.push_back(*it);
                    it->open = false;
                    it->r.right = it->r.left;  // taken: not emitted from above
                    continue;
                }
            }
            next.push_back(run);
        }
        for (const auto& a : above)
            if (a.r.right != a.r.left) out.push_back(a.r);
        above = std::move(next);
        // Runs that cannot be extended further go out now.
        std::erase_if(above, [&](const Run& a) {
            if (a.open) return false;
            out.push_back(a.r);
            return true;
        });
    }
    flush_above();
    changed_blocks.clear();
}

void Surface::clear_changes(bool forget_page) {
    for (const auto i : changed_blocks) {
        BlockChange& b = blocks[i];
        b.left = b.top = b.right = b.bottom = 0;
    }
    changed_blocks.clear();
    if (forget_page)
        for (auto& b : blocks) b.synced = false;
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
