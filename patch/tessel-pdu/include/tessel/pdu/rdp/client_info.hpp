// Client Info PDU of the secure settings exchange (basic security header, then the info
// packet with credentials and the extended info). Its text form never shows the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/secret.hpp"

namespace tessel::pdu::rdp {

// Basic security header flags.
struct SecurityFlags {
    static constexpr std::uint16_t EXCHANGE_PKT = 0x0001;
    static constexpr std::uint16_t TRANSPORT_REQ = 0x0002;
    static constexpr std::uint16_t TRANSPORT_RSP = 0x0004;
    static constexpr std::uint16_t ENCRYPT = 0x0008;
    static constexpr std::uint16_t RESET_SEQNO = 0x0010;
    static constexpr std::uint16_t IGNORE_SEQNO = 0x0020;
    static constexpr std::uint16_t INFO_PKT = 0x0040;
    static constexpr std::uint16_t LICENSE_PKT = 0x0080;
    static constexpr std::uint16_t LICENSE_ENCRYPT_CS = 0x0200;
    static constexpr std::uint16_t REDIRECTION_PKT = 0x0400;
    static constexpr std::uint16_t SECURE_CHECKSUM = 0x0800;
    static constexpr std::uint16_t AUTODETECT_REQ = 0x1000;
    static constexpr std::uint16_t AUTODETECT_RSP = 0x2000;
    static constexpr std::uint16_t HEARTBEAT = 0x4000;
    static constexpr std::uint16_t FLAGSHI_VALID = 0x8000;
};

struct BasicSecurityHeader {
    static constexpr std::size_t SIZE = 4;
    std::uint16_t flags = 0;
    std::uint16_t flags_hi = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "BasicSecurityHeader"; }
    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<BasicSecurityHeader, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const BasicSecurityHeader&) const = default;
};

// Info packet flags.
struct ClientInfoFlags {
    static constexpr std::uint32_t MOUSE = 0x00000001;
    static constexpr std::uint32_t DISABLECTRLALTDEL = 0x00000002;
    static constexpr std::uint32_t AUTOLOGON = 0x00000008;
    static constexpr std::uint32_t UNICODE = 0x00000010;
    static constexpr std::uint32_t MAXIMIZESHELL = 0x00000020;
    static constexpr std::uint32_t LOGONNOTIFY = 0x00000040;
    static constexpr std::uint32_t COMPRESSION = 0x00000080;
    static constexpr std::uint32_t ENABLEWINDOWSKEY = 0x00000100;
    static constexpr std::uint32_t REMOTECONSOLEAUDIO = 0x00002000;
    static constexpr std::uint32_t FORCE_ENCRYPTED_CS_PDU = 0x00004000;
    static constexpr std::uint32_t RAIL = 0x00008000;
    static constexpr std::uint32_t LOGONERRORS = 0x00010000;
    static constexpr std::uint32_t MOUSE_HAS_WHEEL = 0x00020000;
    static constexpr std::uint32_t PASSWORD_IS_SC_PIN = 0x00040000;
    static constexpr std::uint32_t NOAUDIOPLAYBACK = 0x00080000;
    static constexpr std::uint32_t USING_SAVED_CREDS = 0x00100000;
    static constexpr std::uint32_t AUDIOCAPTURE = 0x00200000;
    static constexpr std::uint32_t VIDEO_DISABLE = 0x00400000;
    static constexpr std::uint32_t HIDEF_RAIL_SUPPORTED = 0x02000000;
    // Bits 9 to 12 carry the compression type.
    static constexpr std::uint32_t COMPRESSION_TYPE_MASK = 0x00001E00;
    static constexpr unsigned COMPRESSION_TYPE_SHIFT = 9;
};

// Bulk compression types (the value written into the flags).
enum class CompressionType : std::uint8_t { K8 = 0, K64 = 1, Rdp6 = 2, Rdp61 = 3 };

// Performance flags of the extended info.
struct PerformanceFlags {
    static constexpr std::uint32_t DISABLE_WALLPAPER = 0x00000001;
    static constexpr std::uint32_t DISABLE_FULLWINDOWDRAG = 0x00000002;
    static constexpr std::uint32_t DISABLE_MENUANIMATIONS = 0x00000004;
    static constexpr std::uint32_t DISABLE_THEMING = 0x00000008;
    static constexpr std::uint32_t RESERVED1 = 0x00000010;
    static constexpr std::uint32_t DISABLE_CURSOR_SHADOW = 0x00000020;
    static constexpr std::uint32_t DISABLE_CURSORSETTINGS = 0x00000040;
    static constexpr std::uint32_t ENABLE_FONT_SMOOTHING = 0x00000080;
    static constexpr std::uint32_t ENABLE_DESKTOP_COMPOSITION = 0x00000100;
    static constexpr std::uint32_t RESERVED2 = 0x80000000;
    std::uint32_t bits = 0;
    bool operator==(const PerformanceFlags&) const = default;
};

struct SystemTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day_of_week = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
    bool operator==(const SystemTime&) const = default;
};

// TS_TIME_ZONE_INFORMATION: 172 bytes.
struct TimezoneInfo {
    static constexpr std::size_t SIZE = 172;
    std::int32_t bias = 0;
    std::string standard_name;  // 64-byte UTF-16 field
    SystemTime standard_date;
    std::int32_t standard_bias = 0;
    std::string daylight_name;  // 64-byte UTF-16 field
    SystemTime daylight_date;
    std::int32_t daylight_bias = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "TimezoneInfo"; }
    [[nodiscard]] std::size_t size() const noexcept { return SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<TimezoneInfo, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const TimezoneInfo&) const = default;
};

enum class AddressFamily : std::uint16_t { INet = 2, INet6 = 23 };

// The auto-reconnect cookie is 28 bytes.
inline constexpr std::size_t AUTO_RECONNECT_COOKIE_SIZE = 28;

// Optional tail of the extended info: written up to the last present field (earlier absent
// fields as zero).
struct ExtendedClientOptionalInfo {
    std::optional<TimezoneInfo> timezone;
    std::optional<std::uint32_t> session_id;
    std::optional<PerformanceFlags> performance_flags;
    std::optional<std::vector<std::uint8_t>> reconnect_cookie;  // exactly 28 bytes
    bool operator==(const ExtendedClientOptionalInfo&) const = default;
};

struct ExtendedClientInfo {
    AddressFamily address_family = AddressFamily::INet;
    std::string address;  // IP address text, no port
    std::string dir;      // client directory
    ExtendedClientOptionalInfo optional_data;
    bool operator==(const ExtendedClientInfo&) const = default;
};

struct Credentials {
    std::string username;
    core::SecretString password;
    std::optional<std::string> domain;
    [[nodiscard]] Credentials clone() const { return {username, password.clone(), domain}; }
};

struct ClientInfo {
    std::uint32_t code_page = 0;
    std::uint32_t flags = 0;  // without the compression bits
    std::optional<CompressionType> compression_type;
    Credentials credentials;
    std::string alternate_shell;
    std::string work_dir;
    ExtendedClientInfo extra_info;

    // The flags as written: with COMPRESSION and the type in bits 9 to 12 when a type is set.
    [[nodiscard]] std::uint32_t wire_flags() const noexcept;
};

struct ClientInfoPdu {
    BasicSecurityHeader security_header{SecurityFlags::INFO_PKT, 0};
    ClientInfo client_info;

    [[nodiscard]] std::string_view name() const noexcept { return "ClientInfoPdu"; }
    [[nodiscard]] std::size_t size() const noexcept;
    // A string whose byte length does not fit its u16 field: InvalidField naming the field
    // ("too many elements"); a reconnect cookie of another length: InvalidField
    // "autoReconnectCookie".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Reads what encode writes (servers and tests). Trailing bytes are ignored.
    [[nodiscard]] static std::expected<ClientInfoPdu, core::DecodeError> decode(
        core::ReadCursor& src);

    // A debug text for logs: every field, with the password as core::SecretString::PLACEHOLDER.
    [[nodiscard]] std::string to_string() const;
};

}  // namespace tessel::pdu::rdp
