// A fixed ring of float samples between exactly one producer thread and one consumer thread,
// without locks: each side owns its position and publishes it; the other side only reads it.
// Neither side allocates or blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace tolvarin::rdp::rdpsnd {

class SampleRing {
  public:
    // `capacity` samples, at least 1.
    explicit SampleRing(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)),
          data_(std::make_unique<float[]>(capacity_)) {}

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    // Samples waiting to be read (exact for either side about its own view).
    [[nodiscard]] std::size_t size() const noexcept {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }

    // Producer: writes as many of `samples`, in order, as there is room for; returns how many.
    std::size_t push(std::span<const float> samples) noexcept {
        const std::size_t w = write_.load(std::memory_order_relaxed);
        const std::size_t r = read_.load(std::memory_order_acquire);
        const std::size_t n = std::min(samples.size(), capacity_ - (w - r));
        copy_in(w, samples.first(n));
        write_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: reads up to out.size() samples into the front of `out`; returns how many.
    std::size_t pop(std::span<float> out) noexcept {
        const std::size_t r = read_.load(std::memory_order_relaxed);
        const std::size_t w = write_.load(std::memory_order_acquire);
        const std::size_t n = std::min(out.size(), w - r);
        copy_out(r, out.first(n));
        read_.store(r + n, std::memory_order_release);
        return n;
    }

  private:
    void copy_in(std::size_t pos, std::span<const float> src) noexcept {
        const std::size_t at = pos % capacity_;
        const std::size_t first = std::min(src.size(), capacity_ - at);
        std::copy_n(src.data(), first, data_.get() + at);
        std::copy_n(src.data() + first, src.size() - first, data_.get());
    }
    void copy_out(std::size_t pos, std::span<float> dst) const noexcept {
        const std::size_t at = pos % capacity_;
        const std::size_t first = std::min(dst.size(), capacity_ - at);
        std::copy_n(data_.get() + at, first, dst.data());
        std::copy_n(data_.get(), dst.size() - first, dst.data() + first);
    }

    const std::size_t capacity_;
    std::unique_ptr<float[]> data_;
    // Counts of samples ever written and read; their difference is the fill.
    alignas(64) std::atomic<std::size_t> write_{0};
    alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace tolvarin::rdp::rdpsnd
