// MPPC decompression (RDP 4.0 with an 8 KB history, RDP 5.0 with a 64 KB history).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "tessel/bulk/error.hpp"

namespace tessel::bulk {

// Packet flags of the compression-flags byte; the low four bits are the compression type.
inline constexpr std::uint8_t COMPRESSION_TYPE_MASK = 0x0F;
inline constexpr std::uint8_t PACKET_COMPRESSED = 0x20;
inline constexpr std::uint8_t PACKET_AT_FRONT = 0x40;
inline constexpr std::uint8_t PACKET_FLUSHED = 0x80;

using Bytes = std::span<const std::uint8_t>;

class MppcContext {
  public:
    static constexpr std::size_t HISTORY_CAPACITY = 65'536;

    // Level 0: RDP 4.0 (8,192-byte history); level 1: RDP 5.0 (65,536 bytes).
    explicit MppcContext(int level);

    // Switches the level and history size; the history contents are kept.
    void set_level(int level) noexcept;
    [[nodiscard]] int level() const noexcept { return level_; }
    [[nodiscard]] std::size_t history_size() const noexcept { return size_; }
    [[nodiscard]] std::size_t history_offset() const noexcept { return offset_; }
    [[nodiscard]] Bytes history() const noexcept { return {history_.get(), HISTORY_CAPACITY}; }

    // Decompresses one packet with its compression flags. The result is a view into the
    // history (or the payload itself when it is not compressed), valid until the next call.
    std::expected<Bytes, BulkError> decompress(Bytes payload, std::uint8_t flags);

  private:
    std::unique_ptr<std::uint8_t[]> history_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    std::size_t offset_ = 0;
    int level_ = 0;
};

}  // namespace tessel::bulk
