// Server GCC blocks.
#include "tessel/pdu/gcc/server_blocks.hpp"

#include "gcc/user_data_header.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::gcc {

namespace {
constexpr std::string_view BLOCKS_CTX = "ServerGccBlocks";
constexpr std::size_t SERVER_RANDOM_SIZE = 32;
}  // namespace

// Core -----------------------------------------------------------------------------------

std::size_t ServerCoreData::size() const noexcept {
    std::size_t n = USER_DATA_HEADER_SIZE + 4;
    if (client_requested_protocols || early_capability_flags) n += 4;
    if (early_capability_flags) n += 4;
    return n;
}

std::expected<void, core::EncodeError> ServerCoreData::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ServerCoreData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ServerBlockType::Core), size());
    dst.write_u32(version);
    if (client_requested_protocols || early_capability_flags)
        dst.write_u32(client_requested_protocols.value_or(0));
    if (early_capability_flags) dst.write_u32(*early_capability_flags);
    return {};
}

std::expected<ServerCoreData, core::DecodeError> ServerCoreData::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure("ServerCoreData", 4));
    ServerCoreData d;
    d.version = src.read_u32();
    if (src.len() >= 4) d.client_requested_protocols = src.read_u32();
    if (src.len() >= 4) d.early_capability_flags = src.read_u32();
    return d;
}

// Network --------------------------------------------------------------------------------

std::size_t ServerNetworkData::size() const noexcept {
    return USER_DATA_HEADER_SIZE + 4 + 2 * channel_ids.size() + (channel_ids.size() % 2 ? 2 : 0);
}

std::expected<void, core::EncodeError> ServerNetworkData::encode(core::WriteCursor& dst) const {
    if (channel_ids.size() > MAX_SERVER_CHANNELS)
        return std::unexpected(core::EncodeError::invalid_field("ServerNetworkData", "channelCount",
                                                                "too many elements"));
    TESSEL_TRY(dst.ensure("ServerNetworkData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ServerBlockType::Network), size());
    dst.write_u16(io_channel);
    dst.write_u16(static_cast<std::uint16_t>(channel_ids.size()));
    for (std::uint16_t id : channel_ids) dst.write_u16(id);
    if (channel_ids.size() % 2) dst.write_u16(0);
    return {};
}

std::expected<ServerNetworkData, core::DecodeError> ServerNetworkData::decode_body(
    core::ReadCursor& src) {
    constexpr std::string_view ctx = "ServerNetworkData";
    TESSEL_TRY(src.ensure(ctx, 4));
    ServerNetworkData d;
    d.io_channel = src.read_u16();
    const std::uint16_t count = src.read_u16();
    if (count > MAX_SERVER_CHANNELS)
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "channelCount", "too many channels"));
    TESSEL_TRY(src.ensure(ctx, std::size_t{count} * 2));
    d.channel_ids.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) d.channel_ids.push_back(src.read_u16());
    return d;
}

// Security -------------------------------------------------------------------------------

std::size_t ServerSecurityData::size() const noexcept {
    std::size_t n = USER_DATA_HEADER_SIZE + 8;
    if (server_random || !server_cert.empty())
        n += 8 + (server_random ? SERVER_RANDOM_SIZE : 0) + server_cert.size();
    return n;
}

std::expected<void, core::EncodeError> ServerSecurityData::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ServerSecurityData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ServerBlockType::Security), size());
    dst.write_u32(encryption_method);
    dst.write_u32(encryption_level);
    if (server_random || !server_cert.empty()) {
        dst.write_u32(server_random ? static_cast<std::uint32_t>(SERVER_RANDOM_SIZE) : 0);
        dst.write_u32(static_cast<std::uint32_t>(server_cert.size()));
        if (server_random) dst.write_array(*server_random);
        dst.write_slice(server_cert);
    }
    return {};
}

std::expected<ServerSecurityData, core::DecodeError> ServerSecurityData::decode_body(
    core::ReadCursor& src) {
    constexpr std::string_view ctx = "ServerSecurityData";
    TESSEL_TRY(src.ensure(ctx, 8));
    ServerSecurityData d;
    d.encryption_method = src.read_u32();
    d.encryption_level = src.read_u32();
    const bool none = d.encryption_method == 0 && d.encryption_level == 0;
    if (none && src.len() < 8) return d;
    TESSEL_TRY(src.ensure(ctx, 8));
    const std::uint32_t random_len = src.read_u32();
    const std::uint32_t cert_len = src.read_u32();
    if (random_len != 0 && random_len != SERVER_RANDOM_SIZE)
        return std::unexpected(core::DecodeError::invalid_field(ctx, "serverRandomLen",
                                                                "invalid server random length"));
    if (cert_len > MAX_SERVER_CERT_SIZE ||
        cert_len > src.len() - std::min<std::size_t>(src.len(), random_len))
        return std::unexpected(core::DecodeError::invalid_field(
            ctx, "serverCertLen", "invalid server certificate length"));
    TESSEL_TRY(src.ensure(ctx, std::size_t{random_len} + cert_len));
    if (random_len) d.server_random = src.read_array<SERVER_RANDOM_SIZE>();
    const core::Bytes cert = src.read_slice(cert_len);
    d.server_cert.assign(cert.begin(), cert.end());
    return d;
}

// Message channel, multitransport -----------------------------------------------------------

std::expected<void, core::EncodeError> ServerMessageChannelData::encode(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ServerMessageChannelData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ServerBlockType::MessageChannel), size());
    dst.write_u16(mcs_message_channel_id);
    return {};
}

std::expected<void, core::EncodeError> ServerMultiTransportChannelData::encode(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ServerMultiTransportChannelData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ServerBlockType::MultiTransportChannel),
                         size());
    dst.write_u32(flags.bits);
    return {};
}

// The list --------------------------------------------------------------------------------

std::size_t ServerGccBlocks::size() const noexcept {
    return core.size() + network.size() + security.size() +
           (message_channel ? message_channel->size() : 0) +
           (multi_transport_channel ? multi_transport_channel->size() : 0);
}

std::expected<void, core::EncodeError> ServerGccBlocks::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(BLOCKS_CTX, size()));
    TESSEL_TRY(core.encode(dst));
    TESSEL_TRY(network.encode(dst));
    TESSEL_TRY(security.encode(dst));
    if (message_channel) TESSEL_TRY(message_channel->encode(dst));
    if (multi_transport_channel) TESSEL_TRY(multi_transport_channel->encode(dst));
    return {};
}

std::expected<ServerGccBlocks, core::DecodeError> ServerGccBlocks::decode(core::ReadCursor& src) {
    std::optional<ServerCoreData> core_data;
    std::optional<ServerNetworkData> network_data;
    std::optional<ServerSecurityData> security_data;
    ServerGccBlocks out;
    while (!src.is_empty()) {
        TESSEL_TRY_ASSIGN(auto block, detail::read_block(src, BLOCKS_CTX));
        switch (static_cast<ServerBlockType>(block.type)) {
            case ServerBlockType::Core: {
                TESSEL_TRY_ASSIGN(core_data, ServerCoreData::decode_body(block.body));
                break;
            }
            case ServerBlockType::Network: {
                TESSEL_TRY_ASSIGN(network_data, ServerNetworkData::decode_body(block.body));
                break;
            }
            case ServerBlockType::Security: {
                TESSEL_TRY_ASSIGN(security_data, ServerSecurityData::decode_body(block.body));
                break;
            }
            case ServerBlockType::MessageChannel: {
                TESSEL_TRY(block.body.ensure("ServerMessageChannelData", 2));
                out.message_channel = ServerMessageChannelData{block.body.read_u16()};
                break;
            }
            case ServerBlockType::MultiTransportChannel: {
                TESSEL_TRY(block.body.ensure("ServerMultiTransportChannelData", 4));
                out.multi_transport_channel =
                    ServerMultiTransportChannelData{MultiTransportFlags{block.body.read_u32()}};
                break;
            }
            default:
                break;
        }
    }
    if (!core_data)
        return std::unexpected(
            core::DecodeError::invalid_field(BLOCKS_CTX, "core", "missing block"));
    if (!network_data)
        return std::unexpected(
            core::DecodeError::invalid_field(BLOCKS_CTX, "network", "missing block"));
    if (!security_data)
        return std::unexpected(
            core::DecodeError::invalid_field(BLOCKS_CTX, "security", "missing block"));
    out.core = *core_data;
    out.network = std::move(*network_data);
    out.security = std::move(*security_data);
    return out;
}

}  // namespace tessel::pdu::gcc
