// Frame output: the congestion rule, the refresh sweep, the merge of long dirty lists and the
// copy of the changed pixels into one batch of tiles.
#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "rdp/egfx/handler.hpp"

namespace tolvarin::rdp::egfx {

namespace {
constexpr std::string_view HANDLER = "tolvarin_desktop_lib::rdp::egfx::handler";
using std::chrono::nanoseconds;
// Congestion is reported only after this long, and then at most this often.
constexpr nanoseconds BACKPRESSURE_REPORT = std::chrono::seconds(5);
// A full refresh sweep of the mapped area takes about this long.
constexpr nanoseconds REFRESH_SWEEP = std::chrono::seconds(2);
constexpr nanoseconds REFRESH_IDLE = std::chrono::seconds(1);
// Dirty lists longer than this are candidates for one bounding box ...
constexpr std::size_t MERGE_MIN = 5;
// ... and longer than this always become one.
constexpr std::size_t MERGE_ALWAYS = 16;
constexpr std::uint32_t MAX_OUTPUT_COORD = 65'535;

bool contains(const Rect& outer, const Rect& r) noexcept {
    return outer.left <= r.left && outer.top <= r.top && r.right <= outer.right &&
           r.bottom <= outer.bottom;
}

nanoseconds since(nanoseconds now, nanoseconds start) {
    return now > start ? now - start : nanoseconds{0};
}
float seconds(nanoseconds d) {
    return static_cast<float>(d.count()) / 1e9f;
}

std::uint32_t tiles_along(std::uint32_t side) {
    return (side + REFRESH_TILE - 1) / REFRESH_TILE;
}

// The list to send: long lists collapse into their bounding box when dense or very long.
void merge_dirty(std::vector<Rect>& rects) {
    if (rects.size() <= MERGE_MIN) return;
    Rect box = rects.front();
    std::uint64_t sum = 0;
    for (const auto& r : rects) {
        box.left = std::min(box.left, r.left);
        box.top = std::min(box.top, r.top);
        box.right = std::max(box.right, r.right);
        box.bottom = std::max(box.bottom, r.bottom);
        const std::int64_t w = std::int64_t{r.right} - r.left;
        const std::int64_t h = std::int64_t{r.bottom} - r.top;
        sum +=
            static_cast<std::uint64_t>(std::max<std::int64_t>(w, 0) * std::max<std::int64_t>(h, 0));
    }
    const std::uint64_t box_area = static_cast<std::uint64_t>(std::max(0, box.right - box.left)) *
                                   static_cast<std::uint64_t>(std::max(0, box.bottom - box.top));
    const bool sign = (sum >> 63) != 0;
    if (rects.size() > MERGE_ALWAYS || sign || 2 * sum >= box_area) rects.assign(1, box);
}
}  // namespace

bool EgfxRenderer::is_backpressured(nanoseconds now) {
    if (!backpressure_since_) backpressure_since_ = now;
    const nanoseconds elapsed = since(now, *backpressure_since_);
    const bool may_log =
        !backpressure_logged_at_ ||
        (now >= *backpressure_logged_at_ && now - *backpressure_logged_at_ >= BACKPRESSURE_REPORT);
    if (elapsed >= BACKPRESSURE_REPORT && may_log) {
        TLOG_WARN(HANDLER,
                  "EGFX backpressure: channel full for {:.1f}s (sustained), deferring drain (D "
                  "preserved), id: {}",
                  seconds(elapsed), session_id_);
        backpressure_logged_at_ = now;
    }
    return true;
}

void EgfxRenderer::refresh_step(nanoseconds now) {
    auto& ids = refresh_ids_;  // kept between frames with its allocation
    ids.clear();
    std::uint64_t count = 0;
    for (const auto& [id, s] : surfaces_) {
        if (!s.mapped || s.width == 0 || s.height == 0) continue;
        ids.push_back(id);
        count += std::uint64_t{tiles_along(s.width)} * tiles_along(s.height);
    }
    count = std::min<std::uint64_t>(count, 0xFFFF'FFFFull);
    const nanoseconds interval =
        count == 0 ? REFRESH_IDLE : REFRESH_SWEEP / static_cast<std::int64_t>(count);
    if (since(now, last_refresh_) < interval) return;
    if (ids.empty()) {
        refresh_cursor_.reset();
        last_refresh_ = now;
        return;
    }
    auto [sid, x, y] = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>{ids.front(), 0, 0};
    if (refresh_cursor_ &&
        std::find(ids.begin(), ids.end(), std::get<0>(*refresh_cursor_)) != ids.end())
        std::tie(sid, x, y) = *refresh_cursor_;
    Surface& s = surfaces_.at(sid);
    const std::uint32_t right = std::min<std::uint32_t>(s.width, std::uint32_t{x} + REFRESH_TILE);
    const std::uint32_t bottom = std::min<std::uint32_t>(s.height, std::uint32_t{y} + REFRESH_TILE);
    if (x < right && y < bottom)
        s.push_dirty({x, y, static_cast<std::uint16_t>(right), static_cast<std::uint16_t>(bottom)});
    if (std::uint32_t{x} + REFRESH_TILE < s.width) {
        refresh_cursor_ = {sid, static_cast<std::uint16_t>(x + REFRESH_TILE), y};
    } else if (std::uint32_t{y} + REFRESH_TILE < s.height) {
        refresh_cursor_ = {sid, 0, static_cast<std::uint16_t>(y + REFRESH_TILE)};
    } else {
        auto next = std::upper_bound(ids.begin(), ids.end(), sid);
        refresh_cursor_ = {next == ids.end() ? ids.front() : *next, 0, 0};
    }
    last_refresh_ = now;
}

void EgfxRenderer::flush_frame() {
    auto reservation = tile_sender_.try_reserve();
    if (std::holds_alternative<core::ChannelClosed>(reservation)) return;
    const nanoseconds now = clock_();
    if (std::holds_alternative<core::ChannelFull>(reservation)) {
        (void)is_backpressured(now);
        return;
    }
    auto& permit = std::get<core::Permit<EgfxBatch>>(reservation);
    if (backpressure_since_) {
        const nanoseconds lasted = since(now, *backpressure_since_);
        if (lasted >= BACKPRESSURE_REPORT)
            TLOG_INFO(HANDLER, "EGFX backpressure cleared after {:.1f}s, id: {}", seconds(lasted),
                      session_id_);
        backpressure_since_.reset();
        backpressure_logged_at_.reset();
    }
    refresh_step(now);

    EgfxBatch batch;
    batch.tiles = tile_lists::take();
    batch.generation = generation_;
    for (auto& [id, s] : surfaces_) {
        // The taken list and the surface's new empty one trade allocations, so neither side
        // allocates in a steady stream of frames.
        auto& rects = drained_;
        rects.clear();
        rects.swap(s.dirty);
        if (!s.mapped) {
            s.clear_changes(false);
            continue;
        }
        merge_dirty(rects);
        const std::size_t listed = rects.size();
        // The blits' changed pixels, less what a listed rectangle already sends.
        s.take_changes(rects);
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const Rect& r = rects[i];
            if (is_empty(r)) continue;
            if (i >= listed &&
                std::any_of(rects.begin(), rects.begin() + static_cast<std::ptrdiff_t>(listed),
                            [&](const Rect& l) { return contains(l, r); }))
                continue;
            const std::uint32_t right = std::min<std::uint32_t>(s.width, r.right);
            const std::uint32_t bottom = std::min<std::uint32_t>(s.height, r.bottom);
            if (r.left >= right || r.top >= s.height) continue;
            const std::size_t w = right - r.left;
            const std::size_t h = bottom - r.top;
            // A tile buffer comes from the pool encode_tile_batch returns it to: a small one
            // from pixel_pool, a larger one from this thread's frame buffers.
            const std::size_t bytes = w * h * 4;
            PixelBuffer pixels = bytes <= SMALL_TILE_BYTES ? pixel_pool::take(bytes)
                                                           : thread_frame_buffers::take(bytes);
            if (w == s.width) {
                std::memcpy(pixels.data(), s.pixels.data() + std::size_t{r.top} * s.width * 4,
                            bytes);
            } else {
                for (std::size_t row = 0; row < h; ++row)
                    std::memcpy(pixels.data() + row * w * 4,
                                s.pixels.data() + ((r.top + row) * s.width + r.left) * 4, w * 4);
            }
            DecodedTile tile;
            tile.pixels = std::move(pixels);
            tile.x = static_cast<std::uint16_t>(
                std::min<std::uint64_t>(std::uint64_t{s.output_x} + r.left, MAX_OUTPUT_COORD));
            tile.y = static_cast<std::uint16_t>(
                std::min<std::uint64_t>(std::uint64_t{s.output_y} + r.top, MAX_OUTPUT_COORD));
            tile.width = static_cast<std::uint16_t>(w);
            tile.height = static_cast<std::uint16_t>(h);
            batch.tiles.push_back(std::move(tile));
        }
    }
    // With no tiles the permit goes out of scope and the slot is handed back.
    if (!batch.tiles.empty()) {
        permit.send(std::move(batch));
    } else {
        tile_lists::release(std::move(batch.tiles));
    }
}

}  // namespace tolvarin::rdp::egfx
