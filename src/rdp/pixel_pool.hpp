// The pixel-buffer pools that keep tile buffers alive between frames, so that a session in its
// steady state allocates no pixel buffers:
//  - pixel_pool: process-wide, behind a mutex; buffers of at most 16,384 bytes (one 64 × 64
//    tile), at most 64 of them.
//  - thread_frame_buffers: one per thread; buffers of 32,769 bytes to 40 MiB, at most 4.
//  - SessionBufferPool: one per RDP session, owned by its task: `small` (at most 32,768 bytes,
//    at most 128) and `large` (32,769 bytes to 40 MiB, at most 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvarin::rdp {

using PixelBuffer = std::vector<std::uint8_t>;

inline constexpr std::size_t SMALL_TILE_BYTES = 16'384;
inline constexpr std::size_t PIXEL_POOL_MAX = 64;
inline constexpr std::size_t SESSION_SMALL_BYTES = 32'768;
inline constexpr std::size_t SESSION_SMALL_MAX = 128;
inline constexpr std::size_t LARGE_BUFFER_BYTES = 41'943'040;
inline constexpr std::size_t LARGE_POOL_MAX = 4;

// A bounded list of buffers.
struct BufferList {
    std::vector<PixelBuffer> buffers;
    std::size_t max_count;

    explicit BufferList(std::size_t max) : max_count(max) {}
    // Keeps the buffer when there is room, else frees it. Returns true when kept.
    bool push(PixelBuffer&& buffer);
};

// The take rule: scan from the most recent buffer towards the oldest, take the first whose
// capacity is at least `bytes` (the last buffer moves into its place) and size it to `bytes`;
// none fits: a new zero-filled buffer of exactly `bytes`. The content of a reused buffer is
// whatever it held: the caller overwrites it.
[[nodiscard]] PixelBuffer take_buffer(BufferList& pool, std::size_t bytes);

struct SessionBufferPool {
    BufferList small{SESSION_SMALL_MAX};
    BufferList large{LARGE_POOL_MAX};
};

// Returns buffers to a session's pools by capacity: at most 32,768 bytes (empty ones
// included) to `small`, 32,769 to 40 MiB to `large`, larger ones are freed.
void recycle_pixel_buffers(SessionBufferPool& pool, std::vector<PixelBuffer> buffers);

namespace pixel_pool {
// Returns one buffer of capacity at most 16,384 bytes (the caller's guarantee); capacity 0 is
// ignored, a full pool frees it. Any thread.
void release_small(PixelBuffer&& buffer);
// A buffer of `bytes` from the process pool (the take rule above). Any thread.
[[nodiscard]] PixelBuffer take(std::size_t bytes);
// Buffers held now (tests and diagnostics).
[[nodiscard]] std::size_t held();
// Tests: frees every held buffer.
void clear_for_testing();
}  // namespace pixel_pool

namespace thread_frame_buffers {
// The calling thread's pool, created on first use. During the thread's teardown there is no
// pool: take allocates and release frees.
[[nodiscard]] PixelBuffer take(std::size_t bytes);
// Keeps a buffer of 32,769 bytes to 40 MiB when fewer than 4 are held, else frees it.
void release(PixelBuffer&& buffer);
[[nodiscard]] std::size_t held();
void clear_for_testing();
}  // namespace thread_frame_buffers

}  // namespace tolvarin::rdp
