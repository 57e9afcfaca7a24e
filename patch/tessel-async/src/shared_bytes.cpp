// The receive buffer's block management.
#include "tessel/async/shared_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::async {

RecvBuffer::RecvBuffer(std::span<const std::uint8_t> initial) {
    if (initial.empty()) return;
    reserve(initial.size());
    std::memcpy(block_.get(), initial.data(), initial.size());
    end_ = initial.size();
}

void RecvBuffer::reserve(std::size_t additional) {
    if (spare() >= additional) return;
    const std::size_t held = size();
    // No frame view points into the block and nothing is buffered: start over at its front.
    if (block_ && block_.use_count() == 1 && cap_ >= held + additional) {
        std::memmove(block_.get(), block_.get() + start_, held);
        start_ = 0;
        end_ = held;
        return;
    }
    const std::size_t cap = std::max(held + additional, held * 2);
    std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[cap]);
    if (held) std::memcpy(block.get(), block_.get() + start_, held);
    block_ = std::move(block);
    cap_ = cap;
    start_ = 0;
    end_ = held;
}

SharedBytes RecvBuffer::split_front(std::size_t n) {
    if (n == 0) return {};
    SharedBytes out(std::shared_ptr<const std::uint8_t[]>(block_), block_.get() + start_, n);
    start_ += n;
    return out;
}

}  // namespace tessel::async
