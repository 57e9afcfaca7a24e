// SipHash-1-3 with both keys zero and a 64-bit result: the hash by which the clipboard tells
// contents apart without keeping copies. Fed incrementally, so a file list hashes its paths
// without joining them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvarin::rdp::clipboard {

class SipHasher13 {
  public:
    void write(std::span<const std::uint8_t> bytes);
    void write_u64_le(std::uint64_t value);
    [[nodiscard]] std::uint64_t finish() const;

  private:
    void compress(std::uint64_t m);
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;  // bytes not yet in a full word, little-endian
    std::size_t tail_len_ = 0;
    std::uint64_t total_ = 0;  // bytes written
};

// One call over a whole buffer.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

}  // namespace tolvarin::rdp::clipboard
