// The byte cursor that the decoders read through and the append helpers the encoders write
// with. Every SFTP integer is big-endian. A read checks before it consumes: after a failure
// the cursor has not moved.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "corvash/sftp/error.hpp"

namespace corvash::sftp {

using Bytes = std::vector<std::uint8_t>;

class Cursor {
  public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }
    [[nodiscard]] std::size_t position() const { return pos_; }
    [[nodiscard]] bool empty() const { return remaining() == 0; }

    [[nodiscard]] std::expected<std::uint8_t, Error> u8();
    [[nodiscard]] std::expected<std::uint32_t, Error> u32();
    [[nodiscard]] std::expected<std::uint64_t, Error> u64();
    // A uint32 count, then that many bytes, copied unchanged.
    [[nodiscard]] std::expected<Bytes, Error> byte_string();
    // The same, returned as a std::string of the raw bytes (handles: never altered).
    [[nodiscard]] std::expected<std::string, Error> raw_string();
    // A uint32 count, then that many bytes taken as UTF-8 text; every invalid sequence
    // becomes U+FFFD. Invalid UTF-8 is never an error.
    [[nodiscard]] std::expected<std::string, Error> text();
    // Every byte left, without a count (possibly none).
    [[nodiscard]] Bytes rest();
    // Skips n bytes or fails like a fixed-width field.
    [[nodiscard]] std::expected<void, Error> skip(std::size_t n);

  private:
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> counted();

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

void put_u8(Bytes& out, std::uint8_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
// A uint32 count, then the bytes.
void put_string(Bytes& out, std::span<const std::uint8_t> bytes);
void put_string(Bytes& out, std::string_view text);
// Writes v at offset (which must hold 4 bytes already): a frame's length filled in last.
void poke_u32(Bytes& out, std::size_t offset, std::uint32_t v);

// Returns `bytes` as UTF-8 text with each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace corvash::sftp
