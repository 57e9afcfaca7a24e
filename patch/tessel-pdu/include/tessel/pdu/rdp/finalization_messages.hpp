// Bodies of the Share Data PDUs of connection finalization and its neighbours: Synchronize,
// Control, Font List / Font Map, Set Error Info, Save Session Info, Shutdown Request/Denied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::rdp {

// The encoder writes messageType 1 before targetUser; the decoder refuses another type
// ("invalid message type").
struct SynchronizePdu {
    std::uint16_t target_user_id = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "SynchronizePdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<SynchronizePdu, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const SynchronizePdu&) const = default;
};

enum class ControlAction : std::uint16_t {
    RequestControl = 1,
    GrantedControl = 2,
    Detach = 3,
    Cooperate = 4,
};

// Written as action, grantId, controlId; any other action decodes to "invalid control action".
struct ControlPdu {
    ControlAction action = ControlAction::Cooperate;
    std::uint16_t grant_id = 0;
    std::uint32_t control_id = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "ControlPdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 8; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ControlPdu, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const ControlPdu&) const = default;
};

// Font List (client) and Font Map (server) share this layout.
struct FontPdu {
    static constexpr std::uint16_t FIRST = 0x0001;
    static constexpr std::uint16_t LAST = 0x0002;
    std::uint16_t number = 0;
    std::uint16_t total_number = 0;
    std::uint16_t flags = FIRST | LAST;
    std::uint16_t entry_size = 4;
    [[nodiscard]] std::string_view name() const noexcept { return "FontPdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 8; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Flags outside FIRST|LAST: InvalidField "listFlags", "invalid sequence flags".
    [[nodiscard]] static std::expected<FontPdu, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const FontPdu&) const = default;
};

// errorInfo; 0 means none. ErrorInfo::description gives its text.
struct ServerSetErrorInfoPdu {
    std::uint32_t error_info = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "ServerSetErrorInfoPdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ServerSetErrorInfoPdu, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const ServerSetErrorInfoPdu&) const = default;
};

// infoType with the rest kept as bytes (logon notices and auto-reconnect cookies are not
// interpreted here).
struct SaveSessionInfoPdu {
    static constexpr std::uint32_t LOGON = 0;
    static constexpr std::uint32_t LOGON_LONG = 1;
    static constexpr std::uint32_t PLAIN_NOTIFY = 2;
    static constexpr std::uint32_t LOGON_EXTENDED_INFO = 3;
    std::uint32_t info_type = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] std::string_view name() const noexcept { return "SaveSessionInfoPdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 4 + data.size(); }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Takes the rest of the cursor as data.
    [[nodiscard]] static std::expected<SaveSessionInfoPdu, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const SaveSessionInfoPdu&) const = default;
};

// Empty bodies.
struct ShutdownRequestPdu {
    [[nodiscard]] std::string_view name() const noexcept { return "ShutdownRequestPdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 0; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor&) const {
        return {};
    }
    [[nodiscard]] static std::expected<ShutdownRequestPdu, core::DecodeError> decode(
        core::ReadCursor&) {
        return ShutdownRequestPdu{};
    }
    bool operator==(const ShutdownRequestPdu&) const = default;
};
struct ShutdownDeniedPdu {
    [[nodiscard]] std::string_view name() const noexcept { return "ShutdownDeniedPdu"; }
    [[nodiscard]] std::size_t size() const noexcept { return 0; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor&) const {
        return {};
    }
    [[nodiscard]] static std::expected<ShutdownDeniedPdu, core::DecodeError> decode(
        core::ReadCursor&) {
        return ShutdownDeniedPdu{};
    }
    bool operator==(const ShutdownDeniedPdu&) const = default;
};

}  // namespace tessel::pdu::rdp
