// The fast-path input PDU the client writes: a header byte (action 0, event count 1-15 or 0),
// a length in one or two bytes (big-endian with 0x8000 in the two-byte form), an optional
// event count byte (16 events or more), and the events, each an eventHeader byte (flags in
// bits 0-4, code in bits 5-7) and its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/input/mouse.hpp"

namespace tessel::pdu::fast_path {

using core::DecodeError;
using core::EncodeError;

// Keyboard event flags.
inline constexpr std::uint8_t FASTPATH_INPUT_KBDFLAGS_RELEASE = 0x01;
inline constexpr std::uint8_t FASTPATH_INPUT_KBDFLAGS_EXTENDED = 0x02;
inline constexpr std::uint8_t FASTPATH_INPUT_KBDFLAGS_EXTENDED1 = 0x04;
// Synchronize event flags.
inline constexpr std::uint8_t FASTPATH_INPUT_SYNC_SCROLL_LOCK = 0x01;
inline constexpr std::uint8_t FASTPATH_INPUT_SYNC_NUM_LOCK = 0x02;
inline constexpr std::uint8_t FASTPATH_INPUT_SYNC_CAPS_LOCK = 0x04;
inline constexpr std::uint8_t FASTPATH_INPUT_SYNC_KANA_LOCK = 0x08;

// A PDU carries at most this many events (the count byte).
inline constexpr std::size_t MAX_INPUT_EVENTS = 255;

struct KeyboardEvent {
    std::uint8_t flags = 0;  // FASTPATH_INPUT_KBDFLAGS_*
    std::uint8_t key_code = 0;
    bool operator==(const KeyboardEvent&) const = default;
};
struct UnicodeEvent {
    std::uint8_t flags = 0;          // FASTPATH_INPUT_KBDFLAGS_RELEASE
    std::uint16_t unicode_code = 0;  // one UTF-16 code unit
    bool operator==(const UnicodeEvent&) const = default;
};
struct QoeTimestampEvent {
    std::uint32_t timestamp = 0;
    bool operator==(const QoeTimestampEvent&) const = default;
};
struct SyncEvent {
    std::uint8_t flags = 0;  // FASTPATH_INPUT_SYNC_*
    bool operator==(const SyncEvent&) const = default;
};

// Variants in order: keyboard, Unicode keyboard, mouse, extended mouse, relative mouse,
// quality-of-experience timestamp, synchronize. Event codes 0, 4, 1, 2, 5, 6, 3; encoded
// sizes (header byte included) 2, 3, 7, 7, 7, 5, 1.
using FastPathInputEvent =
    std::variant<KeyboardEvent, UnicodeEvent, input::MousePdu, input::MouseXPdu, input::MouseRelPdu,
                 QoeTimestampEvent, SyncEvent>;

// Encoded size of one event, header byte included.
[[nodiscard]] std::size_t event_size(const FastPathInputEvent& event) noexcept;
// Writes one event. Event flags of 0x20 or more do not fit the header (invalid field
// "eventFlags").
[[nodiscard]] std::expected<void, EncodeError> encode_event(const FastPathInputEvent& event,
                                                            core::WriteCursor& dst);
// Reads one event; an unknown event code is an unexpected-message-type error.
[[nodiscard]] std::expected<FastPathInputEvent, DecodeError> decode_event(core::ReadCursor& src);

struct FastPathInputHeader {
    std::uint8_t flags = 0;  // bits 6-7 of the first byte; always 0 without encryption
    std::size_t num_events = 0;
    std::size_t data_length = 0;  // bytes after the header (events)

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<FastPathInputHeader, DecodeError> decode(
        core::ReadCursor& src);
    [[nodiscard]] static constexpr std::string_view name() noexcept {
        return "FastPathInputHeader";
    }
    bool operator==(const FastPathInputHeader&) const = default;
};

class FastPathInput {
  public:
    // Fails with an invalid field "nEvents" ("invalid number of input events") for 256 events
    // or more, and "len" when the PDU would exceed 65,535 bytes. An empty list is allowed
    // (callers normally send nothing then).
    [[nodiscard]] static std::expected<FastPathInput, EncodeError> make(
        std::vector<FastPathInputEvent> events);
    [[nodiscard]] static std::expected<FastPathInput, EncodeError> make(
        std::span<const FastPathInputEvent> events);

    // Reads a whole PDU; the header's length must match the bytes of the events exactly.
    [[nodiscard]] static std::expected<FastPathInput, DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] std::expected<void, EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept { return header_.size() + header_.data_length; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "FastPathInput"; }

    [[nodiscard]] const FastPathInputHeader& header() const noexcept { return header_; }
    [[nodiscard]] const std::vector<FastPathInputEvent>& events() const noexcept { return events_; }

  private:
    FastPathInputHeader header_;
    std::vector<FastPathInputEvent> events_;
};

}  // namespace tessel::pdu::fast_path
