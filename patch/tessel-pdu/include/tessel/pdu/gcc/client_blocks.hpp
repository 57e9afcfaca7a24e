// Client GCC user data blocks of the basic settings exchange: core, security, network,
// cluster, monitor, message channel, multitransport channel and monitor extended data.
// Each block is written with its user data header (type u16, length u16 including it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::gcc {

// User data header types.
enum class ClientBlockType : std::uint16_t {
    Core = 0xC001,
    Security = 0xC002,
    Network = 0xC003,
    Cluster = 0xC004,
    Monitor = 0xC005,
    MessageChannel = 0xC006,
    MonitorExtended = 0xC008,
    MultiTransportChannel = 0xC00A,
};
inline constexpr std::size_t USER_DATA_HEADER_SIZE = 4;

// Keyboard type of the core data and the input capability set.
enum class KeyboardType : std::uint32_t {
    IbmPcXt = 1,
    OlivettiIco = 2,
    IbmPcAt = 3,
    IbmEnhanced = 4,
    Nokia1050 = 5,
    Nokia9140 = 6,
    Japanese = 7,
};

// colorDepth / postBeta2ColorDepth values.
inline constexpr std::uint16_t COLOR_DEPTH_4BPP = 0xCA00;
inline constexpr std::uint16_t COLOR_DEPTH_8BPP = 0xCA01;
inline constexpr std::uint16_t SAS_SEQUENCE_DEL = 0xAA03;
inline constexpr std::uint32_t RDP_VERSION_5_PLUS = 0x00080004;

// supportedColorDepths flags.
struct SupportedColorDepths {
    static constexpr std::uint16_t BPP24 = 0x0001;
    static constexpr std::uint16_t BPP16 = 0x0002;
    static constexpr std::uint16_t BPP15 = 0x0004;
    static constexpr std::uint16_t BPP32 = 0x0008;
};

struct ClientEarlyCapabilityFlags {
    static constexpr std::uint16_t SUPPORT_ERR_INFO_PDU = 0x0001;
    static constexpr std::uint16_t WANT_32_BPP_SESSION = 0x0002;
    static constexpr std::uint16_t SUPPORT_STATUS_INFO_PDU = 0x0004;
    static constexpr std::uint16_t STRONG_ASYMMETRIC_KEYS = 0x0008;
    static constexpr std::uint16_t RELATIVE_MOUSE_INPUT = 0x0010;
    static constexpr std::uint16_t VALID_CONNECTION_TYPE = 0x0020;
    static constexpr std::uint16_t SUPPORT_MONITOR_LAYOUT_PDU = 0x0040;
    static constexpr std::uint16_t SUPPORT_NET_CHAR_AUTODETECT = 0x0080;
    static constexpr std::uint16_t SUPPORT_DYN_VC_GFX_PROTOCOL = 0x0100;
    static constexpr std::uint16_t SUPPORT_DYNAMIC_TIME_ZONE = 0x0200;
    static constexpr std::uint16_t SUPPORT_HEART_BEAT_PDU = 0x0400;
    static constexpr std::uint16_t SUPPORT_SKIP_CHANNELJOIN = 0x0800;
};

// connectionType values.
struct ConnectionType {
    static constexpr std::uint8_t MODEM = 1;
    static constexpr std::uint8_t BROADBAND_LOW = 2;
    static constexpr std::uint8_t SATELLITE = 3;
    static constexpr std::uint8_t BROADBAND_HIGH = 4;
    static constexpr std::uint8_t WAN = 5;
    static constexpr std::uint8_t LAN = 6;
    static constexpr std::uint8_t AUTODETECT = 7;
};

// The optional tail of the core data. Encoding writes every field up to the last present
// one (absent fields before it as zero); decoding reads as many as the block holds.
struct ClientCoreOptionalData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientCoreOptionalData"; }
    std::optional<std::uint16_t> post_beta2_color_depth;
    std::optional<std::uint16_t> client_product_id;
    std::optional<std::uint32_t> serial_number;
    std::optional<std::uint16_t> high_color_depth;
    std::optional<std::uint16_t> supported_color_depths;
    std::optional<std::uint16_t> early_capability_flags;
    std::optional<std::string> dig_product_id;    // 64-byte UTF-16 field
    std::optional<std::uint8_t> connection_type;  // followed by one pad byte
    std::optional<std::uint32_t> server_selected_protocol;
    std::optional<std::uint32_t> desktop_physical_width;
    std::optional<std::uint32_t> desktop_physical_height;
    std::optional<std::uint16_t> desktop_orientation;
    std::optional<std::uint32_t> desktop_scale_factor;
    std::optional<std::uint32_t> device_scale_factor;
    bool operator==(const ClientCoreOptionalData&) const = default;
};

struct ClientCoreData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientCoreData"; }
    std::uint32_t version = RDP_VERSION_5_PLUS;
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t color_depth = COLOR_DEPTH_8BPP;
    std::uint16_t sec_access_sequence = SAS_SEQUENCE_DEL;
    std::uint32_t keyboard_layout = 0;
    std::uint32_t client_build = 0;
    std::string client_name;  // 32-byte UTF-16 field: at most 15 characters are kept
    KeyboardType keyboard_type = KeyboardType::IbmEnhanced;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t keyboard_functional_keys_count = 12;
    std::string ime_file_name;  // 64-byte UTF-16 field
    ClientCoreOptionalData optional_data;

    static constexpr std::size_t FIXED_SIZE = 128;    // without the user data header
    [[nodiscard]] std::size_t size() const noexcept;  // with the header
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // `src` holds the block after its header.
    [[nodiscard]] static std::expected<ClientCoreData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ClientCoreData&) const = default;
};

// encryptionMethods flags.
struct EncryptionMethod {
    static constexpr std::uint32_t BIT_40 = 0x01;
    static constexpr std::uint32_t BIT_128 = 0x02;
    static constexpr std::uint32_t BIT_56 = 0x08;
    static constexpr std::uint32_t FIPS = 0x10;
};

struct ClientSecurityData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientSecurityData"; }
    std::uint32_t encryption_methods = 0;
    std::uint32_t ext_encryption_methods = 0;
    [[nodiscard]] std::size_t size() const noexcept { return USER_DATA_HEADER_SIZE + 8; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ClientSecurityData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ClientSecurityData&) const = default;
};

// CHANNEL_DEF options.
struct ChannelOptions {
    static constexpr std::uint32_t INITIALIZED = 0x80000000;
    static constexpr std::uint32_t ENCRYPT_RDP = 0x40000000;
    static constexpr std::uint32_t ENCRYPT_SC = 0x20000000;
    static constexpr std::uint32_t ENCRYPT_CS = 0x10000000;
    static constexpr std::uint32_t PRI_HIGH = 0x08000000;
    static constexpr std::uint32_t PRI_MED = 0x04000000;
    static constexpr std::uint32_t PRI_LOW = 0x02000000;
    static constexpr std::uint32_t COMPRESS_RDP = 0x00800000;
    static constexpr std::uint32_t COMPRESS = 0x00400000;
    static constexpr std::uint32_t SHOW_PROTOCOL = 0x00200000;
    static constexpr std::uint32_t REMOTE_CONTROL_PERSISTENT = 0x00100000;
};

// A static channel name: up to 7 ASCII characters, NUL-padded to 8 bytes.
using ChannelName = std::array<std::uint8_t, 8>;
// Builds a name from text; longer text is cut to 7 characters.
[[nodiscard]] ChannelName channel_name(std::string_view text) noexcept;
[[nodiscard]] std::string channel_name_text(const ChannelName& name);

struct ChannelDef {
    ChannelName name{};
    std::uint32_t options = 0;
    bool operator==(const ChannelDef&) const = default;
};

// The most channel definitions a client may send (CHANNEL_MAX_COUNT).
inline constexpr std::size_t MAX_CHANNELS = 31;

struct ClientNetworkData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientNetworkData"; }
    std::vector<ChannelDef> channels;
    [[nodiscard]] std::size_t size() const noexcept {
        return USER_DATA_HEADER_SIZE + 4 + 12 * channels.size();
    }
    // More than 31 channels: InvalidField "channelCount".
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ClientNetworkData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ClientNetworkData&) const = default;
};

struct ClientClusterData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientClusterData"; }
    static constexpr std::uint32_t REDIRECTION_SUPPORTED = 0x01;
    static constexpr std::uint32_t REDIRECTED_SESSIONID_FIELD_VALID = 0x02;
    static constexpr std::uint32_t REDIRECTED_SMARTCARD = 0x40;
    std::uint32_t flags = 0;  // version bits 2..5 are the caller's
    std::uint32_t redirected_session_id = 0;
    [[nodiscard]] std::size_t size() const noexcept { return USER_DATA_HEADER_SIZE + 8; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ClientClusterData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ClientClusterData&) const = default;
};

// One monitor of the monitor block: 20 bytes, flags 0 or 1 (primary).
struct Monitor {
    static constexpr std::uint32_t PRIMARY = 1;
    static constexpr std::size_t FIXED_SIZE = 20;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::uint32_t flags = 0;
    [[nodiscard]] std::string_view name() const noexcept { return "Monitor"; }
    [[nodiscard]] std::size_t size() const noexcept { return FIXED_SIZE; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Flags other than 0 and 1: InvalidField "flags", "invalid monitor flags".
    [[nodiscard]] static std::expected<Monitor, core::DecodeError> decode(core::ReadCursor& src);
    bool operator==(const Monitor&) const = default;
};

// At most 16 monitors (the protocol's limit).
inline constexpr std::size_t MAX_MONITORS = 16;

struct ClientMonitorData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientMonitorData"; }
    std::vector<Monitor> monitors;
    [[nodiscard]] std::size_t size() const noexcept {
        return USER_DATA_HEADER_SIZE + 8 + Monitor::FIXED_SIZE * monitors.size();
    }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ClientMonitorData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ClientMonitorData&) const = default;
};

struct ClientMessageChannelData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientMessageChannelData"; }
    [[nodiscard]] std::size_t size() const noexcept { return USER_DATA_HEADER_SIZE + 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const ClientMessageChannelData&) const = default;
};

// Flags of the multitransport channel blocks.
struct MultiTransportFlags {
    static constexpr std::uint32_t TRANSPORTTYPE_UDPFECR = 0x01;
    static constexpr std::uint32_t TRANSPORTTYPE_UDPFECL = 0x04;
    static constexpr std::uint32_t TRANSPORTTYPE_UDP_PREFERRED = 0x100;
    static constexpr std::uint32_t SOFTSYNC_TCP_TO_UDP = 0x200;
    std::uint32_t bits = 0;
    bool operator==(const MultiTransportFlags&) const = default;
};

struct ClientMultiTransportChannelData {
    [[nodiscard]] std::string_view name() const noexcept {
        return "ClientMultiTransportChannelData";
    }
    MultiTransportFlags flags;
    [[nodiscard]] std::size_t size() const noexcept { return USER_DATA_HEADER_SIZE + 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const ClientMultiTransportChannelData&) const = default;
};

struct MonitorAttributes {
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    std::uint32_t orientation = 0;
    std::uint32_t desktop_scale_factor = 0;
    std::uint32_t device_scale_factor = 0;
    bool operator==(const MonitorAttributes&) const = default;
};

struct ClientMonitorExtendedData {
    [[nodiscard]] std::string_view name() const noexcept { return "ClientMonitorExtendedData"; }
    std::vector<MonitorAttributes> monitors;
    [[nodiscard]] std::size_t size() const noexcept {
        return USER_DATA_HEADER_SIZE + 12 + 20 * monitors.size();
    }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const ClientMonitorExtendedData&) const = default;
};

// The client blocks in the order they are written.
struct ClientGccBlocks {
    ClientCoreData core;
    ClientSecurityData security;
    std::optional<ClientNetworkData> network;
    std::optional<ClientClusterData> cluster;
    std::optional<ClientMonitorData> monitor;
    std::optional<ClientMessageChannelData> message_channel;
    std::optional<ClientMultiTransportChannelData> multi_transport_channel;
    std::optional<ClientMonitorExtendedData> monitor_extended;

    [[nodiscard]] std::string_view name() const noexcept { return "ClientGccBlocks"; }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Reads blocks until the cursor is empty, in any order; core and security are required
    // (InvalidField "core" / "security", "missing block"). Unknown block types are skipped;
    // only core, security, network, cluster and monitor are decoded (servers and tests need
    // no more).
    [[nodiscard]] static std::expected<ClientGccBlocks, core::DecodeError> decode(
        core::ReadCursor& src);
};

}  // namespace tessel::pdu::gcc
