// An immutable, shareable view of received bytes. It keeps the block it points into alive, so
// a frame split off the receive buffer stays valid after the buffer moves on, without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessel::async {

class SharedBytes {
  public:
    SharedBytes() = default;
    SharedBytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data,
                std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }
    [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

  private:
    std::shared_ptr<const std::uint8_t[]> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The receive buffer: bytes in [start, end) of one block, the spare room after them. Handing
// out the front moves `start`; growing copies only the bytes not yet handed out.
class RecvBuffer {
  public:
    RecvBuffer() = default;
    explicit RecvBuffer(std::span<const std::uint8_t> initial);

    [[nodiscard]] std::size_t size() const noexcept { return end_ - start_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return cap_ - start_; }
    [[nodiscard]] std::size_t spare() const noexcept { return cap_ - end_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {block_.get() + start_, size()};
    }
    // Makes room for at least `additional` bytes after the buffered ones.
    void reserve(std::size_t additional);
    [[nodiscard]] std::span<std::uint8_t> spare_span() noexcept {
        return {block_.get() + end_, spare()};
    }
    void commit(std::size_t n) noexcept { end_ += n; }
    // The first `n` buffered bytes (n <= size()), no longer buffered.
    [[nodiscard]] SharedBytes split_front(std::size_t n);

  private:
    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t cap_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tessel::async
