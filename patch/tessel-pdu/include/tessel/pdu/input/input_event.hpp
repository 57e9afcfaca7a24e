// Slow-path input: the body of the share-data Input PDU (numEvents, padding, events). Every
// event is 12 bytes: eventTime (u32, ignored by servers), messageType (u16) and a 6-byte body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/input/mouse.hpp"

namespace tessel::pdu::input {

inline constexpr std::size_t INPUT_EVENT_SIZE = 12;

// Slow-path keyboard flags.
inline constexpr std::uint16_t KBDFLAGS_EXTENDED = 0x0100;
inline constexpr std::uint16_t KBDFLAGS_EXTENDED1 = 0x0200;
inline constexpr std::uint16_t KBDFLAGS_DOWN = 0x4000;
inline constexpr std::uint16_t KBDFLAGS_RELEASE = 0x8000;
// Toggle flags of the synchronize event.
inline constexpr std::uint32_t TS_SYNC_SCROLL_LOCK = 0x1;
inline constexpr std::uint32_t TS_SYNC_NUM_LOCK = 0x2;
inline constexpr std::uint32_t TS_SYNC_CAPS_LOCK = 0x4;
inline constexpr std::uint32_t TS_SYNC_KANA_LOCK = 0x8;

struct SyncInput {
    std::uint32_t toggle_flags = 0;
    bool operator==(const SyncInput&) const = default;
};
struct ScancodeInput {
    std::uint16_t flags = 0;  // KBDFLAGS_*
    std::uint16_t key_code = 0;
    bool operator==(const ScancodeInput&) const = default;
};
struct UnicodeInput {
    std::uint16_t flags = 0;  // KBDFLAGS_RELEASE
    std::uint16_t unicode_code = 0;
    bool operator==(const UnicodeInput&) const = default;
};

using InputEventBody =
    std::variant<SyncInput, ScancodeInput, UnicodeInput, MousePdu, MouseXPdu, MouseRelPdu>;

struct InputEvent {
    std::uint32_t event_time = 0;
    InputEventBody body;

    // An unknown messageType (the unused type 0x0002 included) is an unexpected-message-type
    // error.
    [[nodiscard]] static std::expected<InputEvent, core::DecodeError> decode(core::ReadCursor& src);
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static constexpr std::size_t size() noexcept { return INPUT_EVENT_SIZE; }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "InputEvent"; }
    bool operator==(const InputEvent&) const = default;
};

struct InputEventPdu {
    std::vector<InputEvent> events;

    // Reads numEvents, the padding and that many events; a count the remaining bytes cannot
    // hold fails before any event is read. Bytes after the last event are left in the cursor.
    [[nodiscard]] static std::expected<InputEventPdu, core::DecodeError> decode(
        core::ReadCursor& src);
    // More than 65,535 events: invalid field "numEvents".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept { return 4 + INPUT_EVENT_SIZE * events.size(); }
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "InputEventPdu"; }
    bool operator==(const InputEventPdu&) const = default;
};

}  // namespace tessel::pdu::input
