// The frame bytes every RDP screen update reaches the web view as: an 8-byte little-endian
// sequence number, then a protobuf `TileBatch` (not length-prefixed):
//
//   message Tile      { uint32 x = 1; uint32 y = 2; uint32 width = 3; uint32 height = 4;
//                       bytes pixels = 5; }     // zero values and empty pixels left out
//   message TileBatch { repeated Tile tiles = 1; }
//
// Pixels are 4 bytes each, red green blue alpha, rows top to bottom without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "rdp/pixel_pool.hpp"

namespace tolvarin::rdp {

// One decoded rectangle for the web view.
struct DecodedTile {
    PixelBuffer pixels;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

namespace protobuf {
// Appends the base-128 varint of `value`.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
// How many bytes write_varint appends (at least one).
[[nodiscard]] constexpr std::size_t varint_len(std::uint64_t value) noexcept {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// The encoder's one failure: the message would not fit the room left in the output vector.
struct EncodeError {
    std::uint64_t required;
    std::uint64_t remaining;
    // "failed to encode Protobuf message; insufficient buffer capacity (required: {},
    // remaining: {})"
    [[nodiscard]] std::string to_string() const;
};
}  // namespace protobuf

struct Tile {
    PixelBuffer pixels;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // The encoded body (without the key and length of the enclosing field).
    [[nodiscard]] std::size_t body_len() const noexcept;
    // Appends key 0x2A, the varint length and the bytes.
    static void write_pixels(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
};

struct TileBatch {
    // Largest output vector the encoder may make (the largest signed 64-bit length).
    static constexpr std::uint64_t MAX_OUTPUT = std::numeric_limits<std::int64_t>::max();

    // Appends the TileBatch of `tiles` to `out`. The exact length is computed first; when it
    // exceeds `max_output` minus the current length nothing is written and the counts are
    // returned. `out` grows at most once.
    [[nodiscard]] static std::expected<void, protobuf::EncodeError> encode_tiles(
        std::span<const Tile> tiles, std::vector<std::uint8_t>& out,
        std::uint64_t max_output = MAX_OUTPUT);
};

// Why a batch could not be encoded: the encoder's error, kept as the source. The session answers
// it as internal-error with message() as the detail.
class TileBatchError {
  public:
    explicit TileBatchError(core::ErrorSource source) : source_(std::move(source)) {}
    // "protobuf encode: <the encoder's error>".
    [[nodiscard]] std::string message() const { return "protobuf encode: " + source_.to_string(); }
    [[nodiscard]] std::string to_string() const { return message(); }
    [[nodiscard]] const core::ErrorSource& source() const { return source_; }

  private:
    core::ErrorSource source_;
};

// The frame bytes for `tiles` with `sequence`. `scratch` is the session's reusable output
// vector: it becomes the result and is replaced by an empty one with room for a quarter more
// (at least 65,536, at most 40 MiB; a frame handed back with recycle_frame that has that room
// is used instead of a new vector). Each tile's pixel buffer then returns to a pool by its
// capacity: ≤ 16,384 to pixel_pool, ≤ 32,768 to `small`, ≤ 40 MiB to the thread's
// thread_frame_buffers, larger ones are freed. Failure: TileBatchError "protobuf encode: ...";
// the pixel buffers are freed and scratch keeps the 8-byte prefix. Either way the emptied list
// goes back to tile_lists.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TileBatchError> encode_tile_batch(
    std::vector<DecodedTile> tiles, BufferList& small, std::vector<std::uint8_t>& scratch,
    std::uint64_t sequence, std::uint64_t max_output = TileBatch::MAX_OUTPUT);

// Emptied tile lists that keep their allocation, so that the renderer's batches and the
// encoder reuse a few lists instead of allocating one per frame. encode_tile_batch releases
// the list it consumed; the renderer takes its next batch's list here. Process-wide, behind a
// mutex, any thread; at most TILE_LISTS_MAX lists (the frame channel's 4 plus one each being
// filled and encoded, with room to spare), more are freed.
inline constexpr std::size_t TILE_LISTS_MAX = 8;
namespace tile_lists {
// An empty list, with the capacity of an earlier one when the pool holds one.
[[nodiscard]] std::vector<DecodedTile> take();
// Empties the list (its pixel buffers are freed) and keeps its allocation when there is room.
void release(std::vector<DecodedTile>&& list);
[[nodiscard]] std::size_t held();
}  // namespace tile_lists

// Hands a frame returned by encode_tile_batch back once its bytes are sent. The calling
// thread keeps one such vector; the next encode_tile_batch on this thread takes it as its new
// scratch when its capacity is at least the rule's (so a steady stream of frames allocates
// nothing), else it is freed. Vectors above 40 MiB are freed at once.
void recycle_frame(std::vector<std::uint8_t>&& frame);

// Capacity of the scratch vector after a frame of `frame_len` bytes.
[[nodiscard]] std::size_t next_scratch_capacity(std::size_t frame_len) noexcept;

}  // namespace tolvarin::rdp
