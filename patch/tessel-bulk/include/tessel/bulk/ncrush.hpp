// NCRUSH decompression (RDP 6.0 bulk compression): an LSB-first Huffman stream of literals,
// copy offsets (with a cache of the last four) and lengths of match over a 64 KB history.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "tessel/bulk/mppc.hpp"

namespace tessel::bulk {

namespace ncrush_tables {
inline constexpr std::size_t LEC_SYMBOLS = 294;
inline constexpr std::size_t LOM_SYMBOLS = 32;
// Code lengths of the literal / end-of-stream / copy-offset code and of the
// length-of-match code.
extern const std::array<std::uint8_t, LEC_SYMBOLS> HUFF_LENGTH_LEC;
extern const std::array<std::uint8_t, LOM_SYMBOLS> HUFF_LENGTH_LOM;
extern const std::array<std::uint32_t, 32> COPY_OFFSET_BASE;
extern const std::array<std::uint8_t, 32> COPY_OFFSET_BITS;
extern const std::array<std::uint16_t, 30> LOM_BASE;
extern const std::array<std::uint8_t, 30> LOM_BITS;
}  // namespace ncrush_tables

class NcrushContext {
  public:
    static constexpr std::size_t HISTORY_SIZE = 65'536;

    // Builds the decoding tables and the compressor's reverse index tables, checking both;
    // fails with an InvalidCompressedData text when a table is inconsistent.
    static std::expected<std::unique_ptr<NcrushContext>, BulkError> create();

    std::expected<Bytes, BulkError> decompress(Bytes payload, std::uint8_t flags);

    [[nodiscard]] std::size_t history_offset() const noexcept { return offset_; }
    [[nodiscard]] const std::array<std::uint32_t, 4>& offset_cache() const noexcept {
        return offset_cache_;
    }
    [[nodiscard]] Bytes history() const noexcept { return {history_.data(), HISTORY_SIZE}; }
    // Places the write position (tests and a resumed session).
    void set_history_offset(std::size_t offset) noexcept { offset_ = offset; }
    [[nodiscard]] std::span<std::uint8_t> history_mut() noexcept { return history_; }

    // Compressor side: the length-of-match index of a length 2-4,095 and the copy-offset
    // index of an offset.
    [[nodiscard]] std::uint8_t lom_index(std::size_t length) const noexcept {
        return lom_index_[length];
    }
    [[nodiscard]] std::uint8_t copy_offset_index(std::uint32_t offset) const noexcept {
        return copy_offset_index_[offset];
    }

  private:
    NcrushContext() = default;

    std::array<std::uint8_t, HISTORY_SIZE> history_{};
    // A guard word right after the history; a copy that ran past the history would show here.
    std::uint32_t fence_ = FENCE;
    std::size_t offset_ = 0;
    std::size_t end_offset_ = HISTORY_SIZE - 1;
    std::array<std::uint32_t, 4> offset_cache_{};
    std::array<std::uint16_t, 8192> lec_table_{};
    std::array<std::uint16_t, 512> lom_table_{};
    std::array<std::uint8_t, 4096> lom_index_{};
    std::array<std::uint8_t, HISTORY_SIZE> copy_offset_index_{};

    static constexpr std::uint32_t FENCE = 0xABABABAB;
};

}  // namespace tessel::bulk
