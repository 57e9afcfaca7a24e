// Server GCC user data blocks of the basic settings exchange: core, network, security,
// message channel and multitransport channel data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/pdu/gcc/client_blocks.hpp"

namespace tessel::pdu::gcc {

enum class ServerBlockType : std::uint16_t {
    Core = 0x0C01,
    Security = 0x0C02,
    Network = 0x0C03,
    MessageChannel = 0x0C04,
    MultiTransportChannel = 0x0C08,
};

// earlyCapabilityFlags of the server core data.
struct ServerEarlyCapabilityFlags {
    static constexpr std::uint32_t EDGE_ACTIONS_SUPPORTED_V1 = 0x01;
    static constexpr std::uint32_t DYNAMIC_DST_SUPPORTED = 0x02;
    static constexpr std::uint32_t EDGE_ACTIONS_SUPPORTED_V2 = 0x04;
    static constexpr std::uint32_t SKIP_CHANNELJOIN_SUPPORTED = 0x08;
};

struct ServerCoreData {
    [[nodiscard]] std::string_view name() const noexcept { return "ServerCoreData"; }
    std::uint32_t version = RDP_VERSION_5_PLUS;
    std::optional<std::uint32_t> client_requested_protocols;
    std::optional<std::uint32_t> early_capability_flags;  // only with the field before it
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] static std::expected<ServerCoreData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ServerCoreData&) const = default;
};

// The most channel IDs a server network block may list (it answers at most 31 requests).
inline constexpr std::size_t MAX_SERVER_CHANNELS = 31;

struct ServerNetworkData {
    [[nodiscard]] std::string_view name() const noexcept { return "ServerNetworkData"; }
    std::uint16_t io_channel = 0;
    std::vector<std::uint16_t> channel_ids;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // More IDs than MAX_SERVER_CHANNELS: InvalidField "channelCount". The odd-count pad is
    // optional on input.
    [[nodiscard]] static std::expected<ServerNetworkData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ServerNetworkData&) const = default;
};

// encryptionLevel values.
struct EncryptionLevel {
    static constexpr std::uint32_t NONE = 0;
    static constexpr std::uint32_t LOW = 1;
    static constexpr std::uint32_t CLIENT_COMPATIBLE = 2;
    static constexpr std::uint32_t HIGH = 3;
    static constexpr std::uint32_t FIPS = 4;
};

// Largest server certificate accepted (the block itself is bounded by the frame; this keeps
// a single field from claiming all of it for nonsense).
inline constexpr std::size_t MAX_SERVER_CERT_SIZE = 16 * 1024;

struct ServerSecurityData {
    [[nodiscard]] std::string_view name() const noexcept { return "ServerSecurityData"; }
    std::uint32_t encryption_method = 0;
    std::uint32_t encryption_level = 0;
    std::optional<std::array<std::uint8_t, 32>> server_random;
    std::vector<std::uint8_t> server_cert;

    // True when nothing at all is announced: no method, no level, no random, no certificate.
    [[nodiscard]] bool is_no_security() const noexcept {
        return encryption_method == 0 && encryption_level == 0 && !server_random &&
               server_cert.empty();
    }
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // With method and level 0 the random and certificate lengths are optional. A random
    // length other than 32 is InvalidField "serverRandomLen"; a certificate longer than the
    // block or than MAX_SERVER_CERT_SIZE is InvalidField "serverCertLen".
    [[nodiscard]] static std::expected<ServerSecurityData, core::DecodeError> decode_body(
        core::ReadCursor& src);
    bool operator==(const ServerSecurityData&) const = default;
};

struct ServerMessageChannelData {
    [[nodiscard]] std::string_view name() const noexcept { return "ServerMessageChannelData"; }
    std::uint16_t mcs_message_channel_id = 0;
    [[nodiscard]] std::size_t size() const noexcept { return USER_DATA_HEADER_SIZE + 2; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const ServerMessageChannelData&) const = default;
};

struct ServerMultiTransportChannelData {
    [[nodiscard]] std::string_view name() const noexcept {
        return "ServerMultiTransportChannelData";
    }
    MultiTransportFlags flags;
    [[nodiscard]] std::size_t size() const noexcept { return USER_DATA_HEADER_SIZE + 4; }
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    bool operator==(const ServerMultiTransportChannelData&) const = default;
};

struct ServerGccBlocks {
    ServerCoreData core;
    ServerNetworkData network;
    ServerSecurityData security;
    std::optional<ServerMessageChannelData> message_channel;
    std::optional<ServerMultiTransportChannelData> multi_transport_channel;

    [[nodiscard]] std::string_view name() const noexcept { return "ServerGccBlocks"; }
    [[nodiscard]] std::size_t size() const noexcept;
    // Written in the order core, network, security, message channel, multitransport.
    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    // Blocks in any order until the cursor is empty; unknown types are skipped; core, network
    // and security are required (InvalidField "core"/"network"/"security", "missing block").
    [[nodiscard]] static std::expected<ServerGccBlocks, core::DecodeError> decode(
        core::ReadCursor& src);
};

}  // namespace tessel::pdu::gcc
