// Client GCC blocks other than the core data, and the block list.
#include "tessel/pdu/gcc/client_blocks.hpp"

#include <algorithm>

#include "gcc/user_data_header.hpp"
#include "tessel/core/try.hpp"

namespace tessel::pdu::gcc {

namespace {
constexpr std::string_view BLOCKS_CTX = "ClientGccBlocks";

template <class B>
std::size_t opt_size(const std::optional<B>& b) {
    return b ? b->size() : 0;
}
}  // namespace

ChannelName channel_name(std::string_view text) noexcept {
    ChannelName n{};
    const std::size_t len = std::min<std::size_t>(text.size(), n.size() - 1);
    for (std::size_t i = 0; i < len; ++i) n[i] = static_cast<std::uint8_t>(text[i]);
    return n;
}

std::string channel_name_text(const ChannelName& name) {
    std::string s;
    for (std::uint8_t c : name) {
        if (c == 0) break;
        s += static_cast<char>(c);
    }
    return s;
}

// Security -------------------------------------------------------------------------------

std::expected<void, core::EncodeError> ClientSecurityData::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ClientSecurityData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::Security), size());
    dst.write_u32(encryption_methods);
    dst.write_u32(ext_encryption_methods);
    return {};
}

std::expected<ClientSecurityData, core::DecodeError> ClientSecurityData::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure("ClientSecurityData", 8));
    ClientSecurityData d;
    d.encryption_methods = src.read_u32();
    d.ext_encryption_methods = src.read_u32();
    return d;
}

// Network --------------------------------------------------------------------------------

std::expected<void, core::EncodeError> ClientNetworkData::encode(core::WriteCursor& dst) const {
    if (channels.size() > MAX_CHANNELS)
        return std::unexpected(core::EncodeError::invalid_field("ClientNetworkData", "channelCount",
                                                                "too many elements"));
    TESSEL_TRY(dst.ensure("ClientNetworkData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::Network), size());
    dst.write_u32(static_cast<std::uint32_t>(channels.size()));
    for (const auto& c : channels) {
        dst.write_array(c.name);
        dst.write_u32(c.options);
    }
    return {};
}

std::expected<ClientNetworkData, core::DecodeError> ClientNetworkData::decode_body(
    core::ReadCursor& src) {
    constexpr std::string_view ctx = "ClientNetworkData";
    TESSEL_TRY(src.ensure(ctx, 4));
    const std::uint32_t count = src.read_u32();
    if (count > MAX_CHANNELS)
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "channelCount", "too many channels"));
    TESSEL_TRY(src.ensure(ctx, std::size_t{count} * 12));
    ClientNetworkData d;
    for (std::uint32_t i = 0; i < count; ++i) {
        ChannelDef c;
        c.name = src.read_array<8>();
        c.options = src.read_u32();
        d.channels.push_back(c);
    }
    return d;
}

// Cluster --------------------------------------------------------------------------------

std::expected<void, core::EncodeError> ClientClusterData::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ClientClusterData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::Cluster), size());
    dst.write_u32(flags);
    dst.write_u32(redirected_session_id);
    return {};
}

std::expected<ClientClusterData, core::DecodeError> ClientClusterData::decode_body(
    core::ReadCursor& src) {
    TESSEL_TRY(src.ensure("ClientClusterData", 8));
    ClientClusterData d;
    d.flags = src.read_u32();
    d.redirected_session_id = src.read_u32();
    return d;
}

// Monitor --------------------------------------------------------------------------------

std::expected<void, core::EncodeError> Monitor::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(
        "<tessel_pdu::gcc::monitor_data::Monitor as tessel_core::encode::Encode>::encode",
        FIXED_SIZE));
    dst.write_i32(left);
    dst.write_i32(top);
    dst.write_i32(right);
    dst.write_i32(bottom);
    dst.write_u32(flags);
    return {};
}

std::expected<Monitor, core::DecodeError> Monitor::decode(core::ReadCursor& src) {
    constexpr std::string_view ctx =
        "<tessel_pdu::gcc::monitor_data::Monitor as tessel_core::decode::Decode<'_>>::decode";
    TESSEL_TRY(src.ensure(ctx, FIXED_SIZE));
    Monitor m;
    m.left = src.read_i32();
    m.top = src.read_i32();
    m.right = src.read_i32();
    m.bottom = src.read_i32();
    m.flags = src.read_u32();
    if (m.flags > PRIMARY) {
        src.rewind(FIXED_SIZE);
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "flags", "invalid monitor flags"));
    }
    return m;
}

std::expected<void, core::EncodeError> ClientMonitorData::encode(core::WriteCursor& dst) const {
    if (monitors.size() > MAX_MONITORS)
        return std::unexpected(core::EncodeError::invalid_field("ClientMonitorData", "monitorCount",
                                                                "too many elements"));
    TESSEL_TRY(dst.ensure("ClientMonitorData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::Monitor), size());
    dst.write_u32(0);  // flags: unused
    dst.write_u32(static_cast<std::uint32_t>(monitors.size()));
    for (const auto& m : monitors) TESSEL_TRY(m.encode(dst));
    return {};
}

std::expected<ClientMonitorData, core::DecodeError> ClientMonitorData::decode_body(
    core::ReadCursor& src) {
    constexpr std::string_view ctx = "ClientMonitorData";
    TESSEL_TRY(src.ensure(ctx, 8));
    src.advance(4);
    const std::uint32_t count = src.read_u32();
    if (count > MAX_MONITORS)
        return std::unexpected(
            core::DecodeError::invalid_field(ctx, "monitorCount", "too many monitors"));
    ClientMonitorData d;
    for (std::uint32_t i = 0; i < count; ++i) {
        TESSEL_TRY_ASSIGN(auto m, Monitor::decode(src));
        d.monitors.push_back(m);
    }
    return d;
}

// Message channel, multitransport, monitor extended ---------------------------------------

std::expected<void, core::EncodeError> ClientMessageChannelData::encode(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ClientMessageChannelData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::MessageChannel), size());
    dst.write_u32(0);  // flags: unused
    return {};
}

std::expected<void, core::EncodeError> ClientMultiTransportChannelData::encode(
    core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure("ClientMultiTransportChannelData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::MultiTransportChannel),
                         size());
    dst.write_u32(flags.bits);
    return {};
}

std::expected<void, core::EncodeError> ClientMonitorExtendedData::encode(
    core::WriteCursor& dst) const {
    if (monitors.size() > MAX_MONITORS)
        return std::unexpected(core::EncodeError::invalid_field(
            "ClientMonitorExtendedData", "monitorCount", "too many elements"));
    TESSEL_TRY(dst.ensure("ClientMonitorExtendedData", size()));
    detail::write_header(dst, static_cast<std::uint16_t>(ClientBlockType::MonitorExtended), size());
    dst.write_u32(0);   // flags: unused
    dst.write_u32(20);  // monitorAttributeSize
    dst.write_u32(static_cast<std::uint32_t>(monitors.size()));
    for (const auto& m : monitors) {
        dst.write_u32(m.physical_width);
        dst.write_u32(m.physical_height);
        dst.write_u32(m.orientation);
        dst.write_u32(m.desktop_scale_factor);
        dst.write_u32(m.device_scale_factor);
    }
    return {};
}

// The list --------------------------------------------------------------------------------

std::size_t ClientGccBlocks::size() const noexcept {
    return core.size() + security.size() + opt_size(network) + opt_size(cluster) +
           opt_size(monitor) + opt_size(message_channel) + opt_size(multi_transport_channel) +
           opt_size(monitor_extended);
}

std::expected<void, core::EncodeError> ClientGccBlocks::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(BLOCKS_CTX, size()));
    TESSEL_TRY(core.encode(dst));
    TESSEL_TRY(security.encode(dst));
    if (network) TESSEL_TRY(network->encode(dst));
    if (cluster) TESSEL_TRY(cluster->encode(dst));
    if (monitor) TESSEL_TRY(monitor->encode(dst));
    if (message_channel) TESSEL_TRY(message_channel->encode(dst));
    if (multi_transport_channel) TESSEL_TRY(multi_transport_channel->encode(dst));
    if (monitor_extended) TESSEL_TRY(monitor_extended->encode(dst));
    return {};
}

std::expected<ClientGccBlocks, core::DecodeError> ClientGccBlocks::decode(core::ReadCursor& src) {
    std::optional<ClientCoreData> core_data;
    std::optional<ClientSecurityData> security_data;
    ClientGccBlocks out;
    while (!src.is_empty()) {
        TESSEL_TRY_ASSIGN(auto block, detail::read_block(src, BLOCKS_CTX));
        switch (static_cast<ClientBlockType>(block.type)) {
            case ClientBlockType::Core: {
                TESSEL_TRY_ASSIGN(core_data, ClientCoreData::decode_body(block.body));
                break;
            }
            case ClientBlockType::Security: {
                TESSEL_TRY_ASSIGN(security_data, ClientSecurityData::decode_body(block.body));
                break;
            }
            case ClientBlockType::Network: {
                TESSEL_TRY_ASSIGN(out.network, ClientNetworkData::decode_body(block.body));
                break;
            }
            case ClientBlockType::Cluster: {
                TESSEL_TRY_ASSIGN(out.cluster, ClientClusterData::decode_body(block.body));
                break;
            }
            case ClientBlockType::Monitor: {
                TESSEL_TRY_ASSIGN(out.monitor, ClientMonitorData::decode_body(block.body));
                break;
            }
            default:
                break;
        }
    }
    if (!core_data)
        return std::unexpected(
            core::DecodeError::invalid_field(BLOCKS_CTX, "core", "missing block"));
    if (!security_data)
        return std::unexpected(
            core::DecodeError::invalid_field(BLOCKS_CTX, "security", "missing block"));
    out.core = std::move(*core_data);
    out.security = *security_data;
    return out;
}

}  // namespace tessel::pdu::gcc
