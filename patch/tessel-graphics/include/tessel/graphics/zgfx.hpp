// ZGFX: the RDP8 bulk decompression that wraps every message of the graphics pipeline channel
// (a segmented envelope whose segments are raw or compressed against a 2,500,000-byte history
// shared by all messages of the channel).
//
// Bounds: a segment expands to at most MAX_SEGMENT_OUTPUT bytes and a multipart message to
// its declared size, itself at most MAX_MESSAGE_OUTPUT; beyond that decompression stops with
// `OutputTooLarge` before anything is allocated for it.
//
// Thread safety: a Decompressor belongs to one channel and is used from one task at a time;
// the token table is built once per process and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::graphics::zgfx {

// History size of RDP8 bulk compression (MS-RDPEGFX: "maximum match distance").
inline constexpr std::size_t HISTORY_SIZE = 2'500'000;
// A segment never holds more than this uncompressed (MS-RDPEGFX compressor limits).
inline constexpr std::size_t MAX_SEGMENT_OUTPUT = 65'535;
// The largest message the dynamic channel reassembles; no multipart message may announce more.
inline constexpr std::size_t MAX_MESSAGE_OUTPUT = 64 * 1024 * 1024;

enum class ErrorKind : std::uint8_t {
    IOError,                     // "IO error"; source "failed to fill whole buffer"
    InvalidCompressionType,      // "invalid compression type"
    InvalidSegmentedDescriptor,  // "invalid segmented descriptor"
    InvalidDecompressedSize,     // "decompressed size of segments ({}) does not equal to ..."
    TokenBitsNotFound,           // "token bits not found"
    InvalidIntegralConversion,   // "invalid `{}`: out of range integral type conversion"
    OutputTooLarge,              // "decompressed output exceeds {} bytes"
};

class DecompressError {
  public:
    [[nodiscard]] static DecompressError io() { return {ErrorKind::IOError}; }
    [[nodiscard]] static DecompressError of(ErrorKind k) { return {k}; }
    [[nodiscard]] static DecompressError invalid_size(std::size_t decompressed,
                                                      std::size_t uncompressed) {
        DecompressError e{ErrorKind::InvalidDecompressedSize};
        e.decompressed_size = decompressed;
        e.uncompressed_size = uncompressed;
        return e;
    }
    [[nodiscard]] static DecompressError conversion(std::string_view what) {
        DecompressError e{ErrorKind::InvalidIntegralConversion};
        e.value = what;
        return e;
    }
    [[nodiscard]] static DecompressError too_large(std::size_t limit) {
        DecompressError e{ErrorKind::OutputTooLarge};
        e.limit = limit;
        return e;
    }

    ErrorKind kind;
    std::size_t decompressed_size = 0;
    std::size_t uncompressed_size = 0;
    std::size_t limit = 0;
    std::string_view value;

    [[nodiscard]] std::string to_string() const;
    // The text followed by its source, if any: "IO error, caused by: failed to fill whole buffer".
    [[nodiscard]] std::string to_string_alternate() const;
    friend std::ostream& operator<<(std::ostream& os, const DecompressError& e) {
        return os << e.to_string();
    }

  private:
    DecompressError(ErrorKind k) : kind(k) {}
};

// The history: bytes written in order at the position, wrapping at HISTORY_SIZE.
class CircularBuffer {
  public:
    CircularBuffer();
    // Writing more than the capacity keeps exactly the last HISTORY_SIZE bytes, where a
    // byte-by-byte write would have put them.
    void write(std::span<const std::uint8_t> bytes) noexcept;
    void write_byte(std::uint8_t b) noexcept {
        data_[pos_] = b;
        if (++pos_ == HISTORY_SIZE) pos_ = 0;
    }
    // Copies n bytes starting at index `from` (wrapping) into dst; n <= HISTORY_SIZE.
    void read(std::size_t from, std::size_t n, std::uint8_t* dst) const noexcept;
    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {data_.get(), HISTORY_SIZE};
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t pos_ = 0;
};

// One segment: its data (after the header byte) and the header's flag nibble.
struct Segment {
    static constexpr std::uint8_t COMPRESSED = 0x2;
    std::span<const std::uint8_t> data;
    std::uint8_t flags = 0;
};

// Appends the segment's bytes to `out` and to the history; returns how many. At most `limit`
// bytes may come out, else OutputTooLarge(limit) (what the segment wrote before the check
// stays). Failure leaves what earlier tokens wrote.
[[nodiscard]] std::expected<std::size_t, DecompressError> decompress_segment(
    CircularBuffer& history, const Segment& segment, std::vector<std::uint8_t>& out,
    std::size_t limit = MAX_SEGMENT_OUTPUT);

class Decompressor;
[[nodiscard]] std::expected<std::size_t, DecompressError> decompress(
    Decompressor& d, std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);

class Decompressor {
  public:
    Decompressor() = default;
    // Decompresses one received message and appends its bytes to `out`; returns how many.
    // A multipart message whose parsing fails changes neither history nor output; a failure
    // while decompressing keeps what was written before it.
    [[nodiscard]] std::expected<std::size_t, DecompressError> decompress(
        std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out);
    [[nodiscard]] const CircularBuffer& history() const noexcept { return history_; }

  private:
    CircularBuffer history_;
};

}  // namespace tessel::graphics::zgfx
