// The application's graphics pipeline handler: every server surface kept as 32-bit pixels,
// fills, copies, caches and decoded bitmaps applied to them, and at each frame end the changed
// pixels of the mapped surfaces sent to the session as one batch of tiles.
//
// Output: a channel of at most 4 unreceived `EgfxBatch` values (a full channel defers the
// changes to a later frame, nothing is lost or blocks) and an unbounded channel of
// `ResetNotice` values.
//
// Bounds: a surface side above 32,766 or a surface that would take the session's surfaces
// above 1 GiB is refused; the cache holds at most 64 MiB when the server confirmed a 16 MB
// cache (THIN_CLIENT, SMALL_CACHE or V10.3) and 100 MiB otherwise.
//
// Thread safety: used by the one task that processes the session's dynamic channel data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/frame_channel.hpp"
#include "rdp/egfx/codecs.hpp"
#include "rdp/egfx/surface.hpp"
#include "rdp/tile_batch.hpp"
#include "tessel/egfx/client.hpp"
#include "tessel/graphics/planar.hpp"
#include "tessel/graphics/progressive.hpp"

namespace tolvarin::rdp::egfx {

struct EgfxBatch {
    std::vector<DecodedTile> tiles;
    std::uint32_t generation = 0;
};

struct ResetNotice {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ResetNotice&) const = default;
};

// Monotonic time since an arbitrary start; injectable so the time rules are testable.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
[[nodiscard]] MonotonicClock steady_clock();

inline constexpr std::size_t TILE_CHANNEL_CAPACITY = 4;
inline constexpr std::uint32_t MAX_SURFACE_SIDE = 32'766;
inline constexpr std::uint64_t MAX_SURFACE_BYTES = 1ull << 30;
inline constexpr std::uint64_t SMALL_CACHE_BYTES = 64ull << 20;
inline constexpr std::uint64_t FULL_CACHE_BYTES = 100ull << 20;
inline constexpr std::uint16_t REFRESH_TILE = 256;

class EgfxRenderer final : public tessel::egfx::EgfxHandler {
  public:
    struct Parts {
        std::unique_ptr<tessel::egfx::GraphicsPipelineClient> client;
        core::Receiver<EgfxBatch> tiles;
        core::Receiver<ResetNotice> resets;
    };
    // The pipeline client with a new renderer as its handler and the two receiving ends.
    // Cannot fail. The renderer is reached through `client->handler()`.
    [[nodiscard]] static Parts create(std::string session_id,
                                      MonotonicClock clock = steady_clock());

    EgfxRenderer(std::string session_id, core::Sender<EgfxBatch> tiles,
                 core::Sender<ResetNotice> resets, MonotonicClock clock);

    std::vector<tessel::egfx::pdu::CapabilitySet> capabilities() override;
    void on_capabilities_confirm(const tessel::egfx::pdu::CapabilitySet& set) override;
    void on_reset_graphics(std::uint32_t width, std::uint32_t height) override;
    void on_create_surface(const tessel::egfx::SurfaceInfo& surface) override;
    void on_delete_surface(std::uint16_t surface_id) override;
    void on_map_surface_to_output(std::uint16_t surface_id, std::uint32_t x,
                                  std::uint32_t y) override;
    void on_bitmap_update(const tessel::egfx::BitmapUpdate& update) override;
    void on_end_frame(std::uint32_t frame_id) override;
    void on_close() override;
    void on_solid_fill(const tessel::egfx::pdu::SolidFillPdu& pdu) override;
    void on_surface_to_surface(const tessel::egfx::pdu::SurfaceToSurfacePdu& pdu) override;
    void on_surface_to_cache(const tessel::egfx::pdu::SurfaceToCachePdu& pdu) override;
    void on_cache_to_surface(const tessel::egfx::pdu::CacheToSurfacePdu& pdu) override;
    void on_evict_cache_entry(std::uint16_t cache_slot) override;
    void on_map_surface_to_scaled_output(
        const tessel::egfx::pdu::MapSurfaceToScaledOutputPdu& pdu) override;
    void on_unhandled_pdu(const tessel::egfx::pdu::GfxPdu& pdu) override;
    // Classic RemoteFX: the blocks of one PDU under the surface's handshake state; its tiles
    // are drawn only when the whole PDU decodes.
    void on_remote_fx(const tessel::egfx::pdu::WireToSurface1Pdu& pdu) override;
    // Progressive RemoteFX: one decoder per surface, dropped on a context change, a failed or
    // panicking PDU, DeleteSurface and Close; a failed PDU draws nothing.
    void on_progressive(const tessel::egfx::pdu::WireToSurface2Pdu& pdu) override;
    void on_delete_encoding_context(std::uint32_t codec_context_id,
                                    std::uint16_t surface_id) override;

    // Frame output: one batch of the dirty rectangles of the mapped surfaces (plus one refresh
    // tile when due), or nothing when the channel is full (the changes wait) or closed.
    void flush_frame();
    // Looks the surface up and blits (rows `stride` bytes apart, 0: packed); an unknown id is
    // logged.
    void blit_to_surface(std::uint16_t surface_id, std::size_t x, std::size_t y, std::size_t w,
                         std::size_t h, std::span<const std::uint8_t> data, std::size_t stride = 0);

    // Read-only views for tests and diagnostics.
    [[nodiscard]] const std::map<std::uint16_t, Surface>& surfaces() const { return surfaces_; }
    [[nodiscard]] std::uint64_t cache_bytes() const { return cache_bytes_; }
    [[nodiscard]] std::uint64_t cache_budget() const { return cache_budget_; }
    [[nodiscard]] std::size_t cache_entries() const { return caches_.size(); }
    [[nodiscard]] std::uint32_t generation() const { return generation_; }
    [[nodiscard]] std::uint64_t surface_bytes() const { return surface_bytes_; }
    [[nodiscard]] std::uint64_t unhandled_count() const { return unhandled_count_; }
    [[nodiscard]] std::uint64_t classic_frames() const { return classic_frames_; }
    [[nodiscard]] std::uint64_t progressive_frames() const { return progressive_frames_; }
    [[nodiscard]] const tessel::graphics::progressive::ProgressiveDecoder* progressive_state(
        std::uint16_t surface_id) const {
        const auto it = progressive_states_.find(surface_id);
        return it == progressive_states_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] bool h264_available() const { return h264_available_; }
    [[nodiscard]] const std::map<std::uint16_t, RfxSurfaceState>& rfx_states() const {
        return rfx_states_;
    }
    [[nodiscard]] std::optional<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>>
    refresh_cursor() const {
        return refresh_cursor_;
    }
    [[nodiscard]] const std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>>&
    surface_dims() const {
        return surface_dims_;
    }

  private:
    struct CacheEntry {
        std::vector<std::uint8_t> pixels;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    void map_surface(std::uint16_t surface_id, std::uint32_t x, std::uint32_t y);
    void draw_planar(const tessel::egfx::pdu::WireToSurface1Pdu& pdu);
    void remove_cache_entry(std::uint16_t slot);
    void refresh_step(std::chrono::nanoseconds now);
    [[nodiscard]] bool is_backpressured(std::chrono::nanoseconds now);

    std::string session_id_;
    std::map<std::uint16_t, Surface> surfaces_;
    std::unordered_map<std::uint16_t, CacheEntry> caches_;
    std::uint64_t cache_bytes_ = 0;
    std::uint64_t cache_budget_ = SMALL_CACHE_BYTES;
    std::uint64_t surface_bytes_ = 0;
    std::map<std::uint16_t, std::pair<std::uint16_t, std::uint16_t>> surface_dims_;
    std::optional<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> refresh_cursor_;
    std::chrono::nanoseconds last_refresh_{};
    std::vector<std::uint16_t> refresh_ids_;  // frame output's scratch lists, kept between frames
    std::vector<Rect> drained_;
    std::optional<std::chrono::nanoseconds> backpressure_since_;
    std::optional<std::chrono::nanoseconds> backpressure_logged_at_;
    std::uint32_t generation_ = 0;
    std::uint64_t unhandled_count_ = 0;
    std::uint64_t classic_frames_ = 0;
    std::map<std::uint16_t, RfxSurfaceState> rfx_states_;
    std::map<std::uint16_t, tessel::graphics::progressive::ProgressiveDecoder> progressive_states_;
    std::map<std::uint16_t, std::uint32_t> progressive_contexts_;
    std::uint64_t progressive_frames_ = 0;
    tessel::graphics::BitmapStreamDecoder planar_;
    std::vector<std::uint8_t> planar_scratch_;
    std::vector<std::uint8_t> planar_rgba_;
    bool h264_available_ = false;
    core::Sender<EgfxBatch> tile_sender_;
    core::Sender<ResetNotice> reset_sender_;
    MonotonicClock clock_;
};

}  // namespace tolvarin::rdp::egfx
