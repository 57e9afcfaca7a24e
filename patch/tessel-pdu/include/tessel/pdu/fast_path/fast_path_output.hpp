// Fast-path output framing: the frame header, one update's header and payload, and the
// reassembly of fragmented updates. Update bodies (bitmap, pointer, surface commands) are
// decoded elsewhere by their update code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::fast_path {

using core::DecodeError;
using core::EncodeError;

// fpOutputHeader flags (bits 6-7).
inline constexpr std::uint8_t FASTPATH_OUTPUT_SECURE_CHECKSUM = 0x1;
inline constexpr std::uint8_t FASTPATH_OUTPUT_ENCRYPTED = 0x2;
// Largest length the two-byte form can carry.
inline constexpr std::size_t FASTPATH_MAX_LENGTH = 0x7FFF;

struct FastPathHeader {
    std::uint8_t flags = 0;       // FASTPATH_OUTPUT_* (bits 6-7 of the first byte)
    std::size_t data_length = 0;  // bytes after the header
    // Write the length in two bytes even when one would do (as some servers do; decode sets
    // it when it met that form).
    bool forced_long_length = false;

    // Reads the header at the start of a frame and leaves the cursor at the first update.
    // The cursor must hold the whole frame: errors are an action other than fast-path
    // ("fpOutputHeader"), a length below the header ("received fastpath PDU length is smaller
    // than header size") and a length beyond the frame ("Invalid encoded fast path PDU
    // length"), besides not-enough-bytes for the header itself.
    [[nodiscard]] static std::expected<FastPathHeader, DecodeError> decode(core::ReadCursor& src);
    // Fails with an invalid field "length" when the frame would exceed FASTPATH_MAX_LENGTH.
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "FastPathHeader"; }
    bool operator==(const FastPathHeader&) const = default;
};

enum class UpdateCode : std::uint8_t {
    Orders = 0x0,
    Bitmap = 0x1,
    Palette = 0x2,
    Synchronize = 0x3,
    SurfaceCommands = 0x4,
    HiddenPointer = 0x5,
    DefaultPointer = 0x6,
    PointerPosition = 0x8,
    ColorPointer = 0x9,
    CachedPointer = 0xA,
    NewPointer = 0xB,
    LargePointer = 0xC,
};

enum class Fragmentation : std::uint8_t { Single = 0, Last = 1, First = 2, Next = 3 };

enum class CompressionType : std::uint8_t { K8 = 0, K64 = 1, Rdp6 = 2, Rdp61 = 3 };

// Bulk compression flags (high nibble of the compression-flags byte).
inline constexpr std::uint8_t PACKET_COMPRESSED = 0x20;
inline constexpr std::uint8_t PACKET_AT_FRONT = 0x40;
inline constexpr std::uint8_t PACKET_FLUSHED = 0x80;

// One update: header byte (code bits 0-3, fragmentation bits 4-5, compression used bit 7),
// an optional compression-flags byte, a u16 size and the payload. The payload is a view into
// the frame.
struct FastPathUpdatePdu {
    UpdateCode update_code = UpdateCode::Bitmap;
    Fragmentation fragmentation = Fragmentation::Single;
    std::optional<CompressionType> compression_type;  // present when compression is used
    std::uint8_t compression_flags = 0;               // PACKET_* bits
    core::Bytes data;

    // Errors: "Invalid update code" (7, 13-15), "invalid compression type" (above 3),
    // not-enough-bytes for the header, the size or the payload.
    [[nodiscard]] static std::expected<FastPathUpdatePdu, DecodeError> decode(
        core::ReadCursor& src);
    // Fails with an invalid field "size" when the payload exceeds 65,535 bytes.
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "FastPathUpdatePdu"; }
};

// Joins fragmented updates (first, next..., last). The joined size is capped by the largest
// request the client advertised (the multifragment update capability): a server that sends
// more gets an error, and the buffer never grows past the cap.
class FastPathReassembler {
  public:
    explicit FastPathReassembler(std::size_t max_size) : max_(max_size) {}

    // What a fed update led to, besides its result.
    enum class Note {
        None,
        DroppedPending,  // a single or first update arrived while a fragment was pending
        Orphan,          // a next or last fragment without a first; its payload was dropped
    };
    struct Outcome {
        Note note = Note::None;
        // The complete payload: the update's own view for a single update, or a view of the
        // joined bytes for a last fragment (valid until the next feed). Empty optional while
        // fragments are pending.
        std::optional<core::Bytes> complete;
    };

    // Feeds one (already decompressed) update payload. Fails with an invalid field
    // "fragmentation" ("reassembled update exceeds the advertised maximum size") when the
    // joined size would pass the cap; the pending fragment is dropped then.
    [[nodiscard]] std::expected<Outcome, DecodeError> feed(Fragmentation fragmentation,
                                                           core::Bytes payload);
    [[nodiscard]] bool has_pending() const noexcept { return pending_; }
    [[nodiscard]] std::size_t max_size() const noexcept { return max_; }
    void reset() noexcept;

  private:
    std::size_t max_;
    bool pending_ = false;
    std::vector<std::uint8_t> buf_;
    std::vector<std::uint8_t> done_;
};

}  // namespace tessel::pdu::fast_path
