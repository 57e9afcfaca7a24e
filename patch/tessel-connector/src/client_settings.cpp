// Client GCC blocks, MCS Connect-Initial and Client Info built from the configuration.
#include "tessel/connector/client_settings.hpp"

#include "tessel/connector/log.hpp"

namespace tessel::connector {

namespace gcc = pdu::gcc;
namespace rdp = pdu::rdp;

namespace {
// Info flags every Client Info carries: mouse, no Ctrl+Alt+Del, Unicode, maximised shell,
// logon notifications, Windows key, logon errors, wheel mouse, no video.
constexpr std::uint32_t BASE_INFO_FLAGS = 0x00430173;
// The device scale factor is only meaningful with a desktop scale factor in this range.
constexpr std::uint32_t MIN_SCALE_FACTOR = 100;
constexpr std::uint32_t MAX_SCALE_FACTOR = 500;
constexpr std::uint16_t DEVICE_SCALE_FACTOR_100 = 100;
constexpr std::uint16_t ORIENTATION_LANDSCAPE = 0;
constexpr std::uint16_t ORIENTATION_PORTRAIT = 90;
constexpr std::uint16_t HIGH_COLOR_24BPP = 24;
constexpr std::uint16_t CLIENT_PRODUCT_ID = 1;
}  // namespace

std::expected<gcc::ClientGccBlocks, ConnectionError> build_client_gcc_blocks(
    const Config& config, std::uint32_t selected_protocol, const svc::StaticChannelSet& channels) {
    const std::uint32_t depth = config.bitmap ? config.bitmap->color_depth : 32;
    std::uint16_t supported = 0;
    switch (depth) {
        case 15:
            supported = gcc::SupportedColorDepths::BPP15;
            break;
        case 16:
            supported = gcc::SupportedColorDepths::BPP16;
            break;
        case 24:
            supported = gcc::SupportedColorDepths::BPP24;
            break;
        case 32:
            supported = gcc::SupportedColorDepths::BPP32 | gcc::SupportedColorDepths::BPP16;
            break;
        default:
            return std::unexpected(ConnectionError::reason(
                "create gcc blocks", "unsupported color depth: " + std::to_string(depth)));
    }
    using EF = gcc::ClientEarlyCapabilityFlags;
    std::uint16_t early = EF::SUPPORT_ERR_INFO_PDU | EF::STRONG_ASYMMETRIC_KEYS |
                          EF::VALID_CONNECTION_TYPE | EF::SUPPORT_MONITOR_LAYOUT_PDU |
                          EF::SUPPORT_DYN_VC_GFX_PROTOCOL | EF::SUPPORT_SKIP_CHANNELJOIN;
    if (depth == 32) early |= EF::WANT_32_BPP_SESSION;

    gcc::ClientGccBlocks b;
    auto& core = b.core;
    core.version = gcc::RDP_VERSION_5_PLUS;
    core.desktop_width = config.desktop_size.width;
    core.desktop_height = config.desktop_size.height;
    core.color_depth = gcc::COLOR_DEPTH_8BPP;
    core.sec_access_sequence = gcc::SAS_SEQUENCE_DEL;
    core.keyboard_layout = config.keyboard_layout;
    core.client_build = config.client_build;
    core.client_name = config.client_name;
    core.keyboard_type = config.keyboard_type;
    core.keyboard_subtype = config.keyboard_subtype;
    core.keyboard_functional_keys_count = config.keyboard_functional_keys_count;
    core.ime_file_name = config.ime_file_name;
    auto& opt = core.optional_data;
    opt.post_beta2_color_depth = gcc::COLOR_DEPTH_8BPP;
    opt.client_product_id = CLIENT_PRODUCT_ID;
    opt.serial_number = 0;
    opt.high_color_depth = HIGH_COLOR_24BPP;
    opt.supported_color_depths = supported;
    opt.early_capability_flags = early;
    opt.dig_product_id = config.dig_product_id;
    opt.connection_type = gcc::ConnectionType::LAN;
    opt.server_selected_protocol = selected_protocol;
    opt.desktop_physical_width = 0;
    opt.desktop_physical_height = 0;
    opt.desktop_orientation = config.desktop_size.width > config.desktop_size.height
                                  ? ORIENTATION_LANDSCAPE
                                  : ORIENTATION_PORTRAIT;
    opt.desktop_scale_factor = config.desktop_scale_factor;
    opt.device_scale_factor = config.desktop_scale_factor >= MIN_SCALE_FACTOR &&
                                      config.desktop_scale_factor <= MAX_SCALE_FACTOR
                                  ? DEVICE_SCALE_FACTOR_100
                                  : 0;

    b.security = gcc::ClientSecurityData{0, 0};
    if (!channels.empty()) {
        gcc::ClientNetworkData net;
        for (const auto& ch : channels.channels()) {
            const auto name = ch.processor->channel_name();
            gcc::ChannelDef def;
            for (std::size_t i = 0; i < def.name.size(); ++i) {
                def.name[i] = static_cast<std::uint8_t>(name.bytes()[i]);
            }
            switch (ch.processor->compression_condition()) {
                case svc::CompressionCondition::Never:
                    def.options = 0;
                    break;
                case svc::CompressionCondition::WhenRdpDataIsCompressed:
                    def.options = gcc::ChannelOptions::COMPRESS_RDP;
                    break;
                case svc::CompressionCondition::Always:
                    def.options = gcc::ChannelOptions::COMPRESS;
                    break;
            }
            net.channels.push_back(def);
        }
        b.network = std::move(net);
    }
    if (config.multitransport_flags) {
        b.multi_transport_channel =
            gcc::ClientMultiTransportChannelData{*config.multitransport_flags};
    }
    return b;
}

std::expected<pdu::mcs::ConnectInitial, ConnectionError> build_connect_initial(
    gcc::ClientGccBlocks blocks) {
    auto ci = pdu::mcs::ConnectInitial::with_gcc_blocks(std::move(blocks));
    if (!ci) return std::unexpected(ConnectionError::from(std::move(ci).error()));
    return std::move(*ci);
}

rdp::ClientInfoPdu build_client_info(const Config& config, std::string_view client_address) {
    rdp::ClientInfoPdu pdu;
    pdu.security_header = rdp::BasicSecurityHeader{rdp::SecurityFlags::INFO_PKT, 0};
    auto& info = pdu.client_info;
    info.code_page = 0;
    std::uint32_t flags = BASE_INFO_FLAGS;
    if (config.autologon) flags |= rdp::ClientInfoFlags::AUTOLOGON;
    if (config.credentials.smart_card()) flags |= rdp::ClientInfoFlags::PASSWORD_IS_SC_PIN;
    if (!config.enable_audio_playback) flags |= rdp::ClientInfoFlags::NOAUDIOPLAYBACK;
    info.flags = flags;
    if (config.compression_type) {
        log_record(
            LogLevel::Info, log_target::CONNECTION,
            "Advertising bulk compression in Client Info PDU",
            {{"compression_type", std::to_string(static_cast<int>(*config.compression_type))}});
        info.compression_type = config.compression_type;
    }
    info.credentials.username = std::string(config.credentials.username());
    info.credentials.password = config.credentials.secret().clone();
    info.credentials.domain = config.domain.value_or(std::string{});
    info.alternate_shell = config.alternate_shell;
    info.work_dir = config.work_dir;
    const bool v6 = client_address.find(':') != std::string_view::npos;
    info.extra_info.address_family = v6 ? rdp::AddressFamily::INet6 : rdp::AddressFamily::INet;
    info.extra_info.address = std::string(client_address);
    info.extra_info.dir = config.client_dir;
    info.extra_info.optional_data.timezone = config.timezone_info;
    info.extra_info.optional_data.session_id = 0;
    info.extra_info.optional_data.performance_flags = config.performance_flags;
    return pdu;
}

}  // namespace tessel::connector
