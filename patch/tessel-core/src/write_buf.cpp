// Growable output buffer with a maximum.
#include "tessel/core/write_buf.hpp"

#include <algorithm>
#include <cstring>

namespace tessel::core {

std::expected<MutBytes, EncodeError> WriteBuf::unfilled_to(std::size_t n) {
    const std::size_t room = max_ - filled_;
    if (n > room) return std::unexpected(EncodeError::not_enough_bytes("WriteBuf", room, n));
    if (buf_.size() - filled_ < n) buf_.resize(filled_ + n);
    MutBytes region{buf_.data() + filled_, n};
    std::memset(region.data(), 0, n);
    return region;
}

void WriteBuf::advance(std::size_t n) noexcept {
    if (buf_.size() - filled_ < n)
        detail::cursor_overrun("WriteBuf::advance", filled_, n, buf_.size());
    filled_ += n;
}

std::expected<void, EncodeError> WriteBuf::write_slice(Bytes bytes) {
    auto region = unfilled_to(bytes.size());
    if (!region) return std::unexpected(std::move(region).error());
    if (!bytes.empty()) std::memcpy(region->data(), bytes.data(), bytes.size());
    advance(bytes.size());
    return {};
}

void WriteBuf::clear() {
    filled_ = 0;
    if (buf_.capacity() > RETAINED_CAPACITY) {
        // shrink_to_fit cannot go below size(); keep the initialised bytes up to the cap and
        // let the rest go.
        buf_.resize(std::min(buf_.size(), RETAINED_CAPACITY));
        buf_.shrink_to_fit();
    }
}

void WriteBuf::wipe() noexcept {
    // Volatile stores so the zeroing is not optimised away as a dead store.
    volatile std::uint8_t* p = buf_.data();
    for (std::size_t i = 0; i < buf_.size(); ++i) p[i] = 0;
    filled_ = 0;
}

}  // namespace tessel::core
