// XCRUSH decompression (RDP 6.1 bulk compression): a level-2 MPPC stage (64 KB) whose output
// is a list of matches into a 2,000,000-byte history followed by literal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "tessel/bulk/mppc.hpp"

namespace tessel::bulk {

// Level-1 flags (the first byte of an XCRUSH payload).
inline constexpr std::uint8_t L1_COMPRESSED = 0x01;
inline constexpr std::uint8_t L1_NO_COMPRESSION = 0x02;
inline constexpr std::uint8_t L1_PACKET_AT_FRONT = 0x04;

class XcrushContext {
  public:
    static constexpr std::size_t HISTORY_SIZE = 2'000'000;

    XcrushContext();

    // The packet's flags count only for PACKET_FLUSHED; the payload's two level bytes
    // decide the rest.
    std::expected<Bytes, BulkError> decompress(Bytes payload, std::uint8_t flags);

    [[nodiscard]] std::size_t history_offset() const noexcept { return offset_; }
    [[nodiscard]] Bytes history() const noexcept { return {history_.get(), HISTORY_SIZE}; }

  private:
    std::expected<Bytes, BulkError> decompress_l1(Bytes input, std::uint8_t l1_flags);

    MppcContext level2_{1};
    std::unique_ptr<std::uint8_t[]> history_;
    std::size_t offset_ = 0;
};

}  // namespace tessel::bulk
