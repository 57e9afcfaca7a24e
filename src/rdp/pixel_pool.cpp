// The three pixel-buffer pools and their shared take rule.
#include "rdp/pixel_pool.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace tolvarin::rdp {

bool BufferList::push(PixelBuffer&& buffer) {
    if (buffers.size() >= max_count) {
        PixelBuffer{}.swap(buffer);
        return false;
    }
    buffers.push_back(std::move(buffer));
    return true;
}

namespace {
// A held buffer of at least `bytes` capacity, taken out of `pool`, or nothing.
std::optional<PixelBuffer> take_fitting(BufferList& pool, std::size_t bytes) {
    auto& list = pool.buffers;
    for (std::size_t i = list.size(); i-- > 0;) {
        if (list[i].capacity() < bytes) continue;
        PixelBuffer found = std::move(list[i]);
        if (i + 1 != list.size()) list[i] = std::move(list.back());
        list.pop_back();
        // The old content stays in place; resize only adjusts the length within capacity.
        found.resize(bytes);
        return found;
    }
    return std::nullopt;
}
}  // namespace

PixelBuffer take_buffer(BufferList& pool, std::size_t bytes) {
    if (auto found = take_fitting(pool, bytes)) return std::move(*found);
    return PixelBuffer(bytes);
}

void recycle_pixel_buffers(SessionBufferPool& pool, std::vector<PixelBuffer> buffers) {
    for (auto& b : buffers) {
        const std::size_t c = b.capacity();
        if (c <= SESSION_SMALL_BYTES) {
            pool.small.push(std::move(b));
        } else if (c <= LARGE_BUFFER_BYTES) {
            pool.large.push(std::move(b));
        }
        // Larger buffers are freed with the list.
    }
}

namespace pixel_pool {
namespace {
struct Shared {
    std::mutex mutex;
    BufferList list{PIXEL_POOL_MAX};
};
Shared& shared() {
    static Shared* s = new Shared;  // lives for the whole process, used until its very end
    return *s;
}
}  // namespace

void release_small(PixelBuffer&& buffer) {
    if (buffer.capacity() == 0) return;
    PixelBuffer local = std::move(buffer);
    {
        std::lock_guard lock(shared().mutex);
        if (shared().list.push(std::move(local))) return;
    }
    // A full pool: `local` is freed here, outside the lock.
}

PixelBuffer take(std::size_t bytes) {
    {
        std::lock_guard lock(shared().mutex);
        if (auto found = take_fitting(shared().list, bytes)) return std::move(*found);
    }
    // A miss allocates outside the lock.
    return PixelBuffer(bytes);
}

std::size_t held() {
    std::lock_guard lock(shared().mutex);
    return shared().list.buffers.size();
}

void clear_for_testing() {
    std::lock_guard lock(shared().mutex);
    shared().list.buffers.clear();
}
}  // namespace pixel_pool

namespace thread_frame_buffers {
namespace {
struct PerThread {
    BufferList list{LARGE_POOL_MAX};
    bool* alive;
    explicit PerThread(bool* flag) : alive(flag) { *alive = true; }
    ~PerThread() { *alive = false; }
};
// Trivially destructible, so it can still be read while the thread's other objects go.
thread_local bool t_alive = false;
thread_local bool t_dead = false;

BufferList* pool() {
    if (t_dead) return nullptr;
    thread_local PerThread per_thread{&t_alive};
    if (!t_alive) {
        t_dead = true;
        return nullptr;
    }
    return &per_thread.list;
}
}  // namespace

PixelBuffer take(std::size_t bytes) {
    BufferList* p = pool();
    if (!p) return PixelBuffer(bytes);
    return take_buffer(*p, bytes);
}

void release(PixelBuffer&& buffer) {
    const std::size_t c = buffer.capacity();
    if (c <= SESSION_SMALL_BYTES || c > LARGE_BUFFER_BYTES) {
        PixelBuffer{}.swap(buffer);
        return;
    }
    BufferList* p = pool();
    if (!p) {
        PixelBuffer{}.swap(buffer);
        return;
    }
    p->push(std::move(buffer));
}

std::size_t held() {
    BufferList* p = pool();
    return p ? p->buffers.size() : 0;
}

void clear_for_testing() {
    if (BufferList* p = pool()) p->buffers.clear();
}
}  // namespace thread_frame_buffers

}  // namespace tolvarin::rdp
