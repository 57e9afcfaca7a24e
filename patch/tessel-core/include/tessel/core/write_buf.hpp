// Growable output buffer of the connection sequence: a byte vector plus a filled count, with
// a maximum so that no encoder can make it grow without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::core {

class WriteBuf {
  public:
    // Capacity kept across clear(); more than this is given back.
    static constexpr std::size_t RETAINED_CAPACITY = 16'384;
    // Default maximum: a little over the largest frame any one PDU can need (TPKT caps a
    // frame at 65,535 bytes; batches of channel chunks stay far below 16 MiB).
    static constexpr std::size_t DEFAULT_MAX = 16 * 1024 * 1024;

    explicit WriteBuf(std::size_t max_size = DEFAULT_MAX) : max_(max_size) {}
    ~WriteBuf() = default;
    WriteBuf(const WriteBuf&) = default;
    WriteBuf& operator=(const WriteBuf&) = default;
    WriteBuf(WriteBuf&&) noexcept = default;
    WriteBuf& operator=(WriteBuf&&) noexcept = default;

    [[nodiscard]] std::size_t filled_len() const noexcept { return filled_; }
    [[nodiscard]] Bytes filled() const noexcept { return {buf_.data(), filled_}; }
    [[nodiscard]] std::size_t max_size() const noexcept { return max_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return buf_.capacity(); }
    [[nodiscard]] bool is_empty() const noexcept { return filled_ == 0; }

    // A zero-filled unfilled region of exactly n bytes after the filled part; the vector grows
    // as needed. Fails with NotEnoughBytes in "WriteBuf" (received: room under the maximum,
    // expected: n) when filled + n would exceed the maximum; nothing changes then. The view
    // is valid until the next call that grows or clears the buffer.
    [[nodiscard]] std::expected<MutBytes, EncodeError> unfilled_to(std::size_t n);
    // Marks n more bytes as filled; n must not exceed the region handed out (a bug otherwise).
    void advance(std::size_t n) noexcept;
    // Appends bytes (same failure as unfilled_to).
    [[nodiscard]] std::expected<void, EncodeError> write_slice(Bytes bytes);

    // Sets the filled count to 0 and shrinks the capacity toward RETAINED_CAPACITY when it is
    // above that (never below the initialised length). The bytes themselves stay.
    void clear();
    // Overwrites every byte the buffer has ever held with zeros, then clears: used after a
    // frame that carried credentials.
    void wipe() noexcept;

  private:
    std::vector<std::uint8_t> buf_;
    std::size_t filled_ = 0;
    std::size_t max_;
};

}  // namespace tessel::core
