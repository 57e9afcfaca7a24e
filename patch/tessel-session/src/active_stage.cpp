// The active stage: fast-path frames go to the fast-path processor; X.224 frames carry share
// control PDUs on the I/O channel or chunks of static virtual channels.
#include "tessel/session/active_stage.hpp"

#include <string>

#include "tessel/connector/send_data_indication.hpp"
#include "tessel/core/codec.hpp"
#include "tessel/core/write_buf.hpp"
#include "tessel/displaycontrol/client.hpp"
#include "tessel/dvc/drdynvc_client.hpp"
#include "tessel/pdu/mcs.hpp"
#include "tessel/pdu/rdp/error_info.hpp"
#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/pdu/x224.hpp"
#include "tessel/session/log.hpp"
#include "tessel/svc/chunking.hpp"

namespace tessel::session {

namespace rdp = pdu::rdp;
namespace fp = pdu::fast_path;

std::string DisconnectReason::to_string() const {
    switch (kind_) {
        case Kind::UserInitiated:
            return "user initiated disconnect";
        case Kind::ServerInitiated:
            return "server initiated disconnect";
        case Kind::Other:
            return text_;
    }
    return text_;
}

namespace {

std::optional<bulk::BulkDecompressor> make_decompressor(
    const std::optional<rdp::CompressionType>& type) {
    if (!type) return std::nullopt;
    const auto bulk_type = static_cast<bulk::BulkCompressionType>(static_cast<std::uint8_t>(*type));
    auto d = bulk::BulkDecompressor::create(bulk_type);
    if (!d) {
        core::log_record(core::LogLevel::Error, log_target::ACTIVE_STAGE,
                         "Failed to create bulk decompressor, compression disabled",
                         {{"error", d.error().to_string()}});
        return std::nullopt;
    }
    core::log_record(core::LogLevel::Info, log_target::ACTIVE_STAGE,
                     "Bulk decompressor initialized for FastPath",
                     {{"compression_type", std::string{bulk::to_string(bulk_type)}}});
    return std::move(*d);
}

DisconnectReason from_mcs_reason(pdu::mcs::DisconnectReason r) {
    using R = pdu::mcs::DisconnectReason;
    switch (r) {
        case R::DomainDisconnected:
            return DisconnectReason::other("domain disconnected");
        case R::ProviderInitiated:
            return DisconnectReason::server_initiated();
        case R::TokenPurged:
            return DisconnectReason::other("token purged");
        case R::UserRequested:
            return DisconnectReason::user_initiated();
        case R::ChannelPurged:
            return DisconnectReason::other("channel purged");
    }
    return DisconnectReason::other(std::string{pdu::mcs::to_string(r)});
}

SessionError decode_error(core::DecodeError e) {
    return SessionError::decode("decode error", std::move(e));
}

constexpr std::string_view SLOW_PATH = "slow-path update";

std::uint16_t le16(core::Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

ActiveStage::ActiveStage(connector::ConnectionResult result)
    : io_channel_id_(result.io_channel_id),
      user_channel_id_(result.user_channel_id),
      share_id_(result.share_id),
      static_channels_(std::move(result.static_channels)),
      connection_activation_(std::move(result.connection_activation)),
      fast_path_(result.io_channel_id, result.user_channel_id, result.share_id,
                 make_decompressor(result.compression_type), result.enable_server_pointer,
                 result.pointer_software_rendering) {}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::process(DecodedImage& image,
                                                                           FrameAction action,
                                                                           core::Bytes frame) {
    if (action == FrameAction::FastPath) return fast_path_.process(image, frame);
    return process_x224(image, frame);
}

RectResult ActiveStage::set_pointer_position(DecodedImage& image, std::uint16_t x,
                                             std::uint16_t y) {
    return image.set_pointer_position(x, y);
}

std::expected<std::vector<std::uint8_t>, SessionError> ActiveStage::encode_share_data(
    rdp::ShareDataPdu pdu) {
    core::WriteBuf buf;
    rdp::ShareDataHeader header{.pdu = std::move(pdu),
                                .stream_priority = rdp::StreamPriority::Medium,
                                .compression_flags = {},
                                .compression_type = rdp::CompressionType::K8};
    auto r = rdp::encode_share_control(user_channel_id_, io_channel_id_, share_id_,
                                       std::move(header), buf);
    if (!r)
        return std::unexpected(
            SessionError::from(connector::ConnectionError::from(std::move(r).error())));
    const auto bytes = buf.filled();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::encode_shutdown_request() {
    auto bytes = encode_share_data(rdp::ShareDataPdu{rdp::ShutdownRequestPdu{}});
    if (!bytes) return std::unexpected(std::move(bytes).error());
    std::vector<StageOutput> out;
    out.emplace_back(stage_output::ResponseFrame{std::move(*bytes)});
    return out;
}

std::expected<std::optional<std::vector<std::uint8_t>>, SessionError>
ActiveStage::encode_monitor_layout(
    std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> scale_factor,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_size) {
    namespace dc = displaycontrol;
    auto* drdynvc = static_channels_.get<dvc::DrdynvcClient>();
    if (!drdynvc) return std::nullopt;
    const auto dvc_id = drdynvc->channel_id_of<dc::DisplayControlClient>();
    if (!dvc_id || !drdynvc->is_open(*dvc_id) ||
        dynamic_cast<dc::DisplayControlClient*>(drdynvc->processor_by_channel_id(*dvc_id)) ==
            nullptr) {
        return std::nullopt;
    }
    const std::uint32_t requested = width;
    if (width % 2 != 0) {
        width -= 1;
        core::log_record(core::LogLevel::Warn, dc::log_target::PDU,
                         "Monitor width cannot be odd, adjusting from [" +
                             std::to_string(requested) + "] to [" + std::to_string(width) + "]");
    }
    auto entry =
        dc::MonitorLayoutEntry::new_primary(width, height, scale_factor, physical_size, requested);
    if (!entry)
        return std::unexpected(SessionError::encode("encode error", std::move(entry).error()));
    dvc::DvcMessages messages;
    messages.emplace_back(dc::DisplayControlPdu{dc::DisplayControlMonitorLayout{{*entry}}});
    auto svc_messages = dvc::encode_dvc_messages(*dvc_id, std::move(messages));
    if (!svc_messages)
        return std::unexpected(
            SessionError::encode("encode error", std::move(svc_messages).error()));
    const auto svc_id = static_channels_.channel_id_of<dvc::DrdynvcClient>();
    if (!svc_id) return std::unexpected(SessionError::reason("SVC", "channel not found"));
    auto frames = svc::chunk_and_encode(std::move(*svc_messages), *svc_id, user_channel_id_);
    if (!frames)
        return std::unexpected(SessionError::encode("encode error", std::move(frames).error()));
    return std::optional{std::move(*frames)};
}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::process_x224(DecodedImage& image,
                                                                                core::Bytes frame) {
    // The server's Disconnect Provider Ultimatum ends the session with its reason.
    if (auto mcs = core::decode<pdu::x224::X224<pdu::mcs::McsMessage>>(frame)) {
        if (const auto* u = std::get_if<pdu::mcs::DisconnectProviderUltimatum>(&mcs->pdu.msg)) {
            std::vector<StageOutput> out;
            out.emplace_back(stage_output::Terminate{from_mcs_reason(u->reason)});
            return out;
        }
    }
    auto indication = connector::decode_send_data_indication(frame);
    if (!indication) return std::unexpected(SessionError::from(indication.error()));
    if (indication->channel_id != io_channel_id_) {
        return process_static_chunk(indication->channel_id, indication->user_data);
    }
    return process_io_channel(image, indication->user_data);
}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::process_io_channel(
    DecodedImage& image, core::Bytes data) {
    std::vector<StageOutput> out;
    // Initiate Multitransport Request: basic security header with SEC_TRANSPORT_REQ.
    if (data.size() > 3 && le16(data, 2) == 0 && (data[0] & 0x02) && data.size() >= 28) {
        core::ReadCursor c{data};
        MultitransportRequestPdu m;
        m.security_flags = c.read_u16();
        m.security_flags_hi = c.read_u16();
        m.request_id = c.read_u32();
        m.requested_protocol = c.read_u16();
        (void)c.read_u16();
        m.security_cookie = c.read_array<16>();
        if (m.requested_protocol == 1 || m.requested_protocol == 2) {
            out.emplace_back(stage_output::MultitransportRequest{m});
            return out;
        }
    }

    core::ReadCursor src{data};
    auto control = rdp::ShareControlHeader::decode(src);
    if (!control) return std::unexpected(decode_error(std::move(control).error()));

    if (std::holds_alternative<rdp::ServerDeactivateAll>(control->pdu)) {
        out.emplace_back(
            stage_output::DeactivateAll{std::make_unique<connector::ConnectionActivationSequence>(
                connection_activation_.restart_copy())});
        return out;
    }
    auto* header = std::get_if<rdp::ShareDataHeader>(&control->pdu);
    if (!header) {
        return std::unexpected(
            SessionError::general("received unexpected Share Control Pdu (expected Share Data "
                                  "Header or Server Deactivate All)"));
    }
    auto& body = header->pdu.body;

    if (std::holds_alternative<rdp::MonitorLayoutPdu>(body) ||
        std::holds_alternative<rdp::SetKeyboardIndicatorsPdu>(body) ||
        std::holds_alternative<rdp::SaveSessionInfoPdu>(body)) {
        return out;
    }
    if (const auto* info = std::get_if<rdp::ServerSetErrorInfoPdu>(&body)) {
        if (info->error_info != 0) {
            out.emplace_back(stage_output::Terminate{
                DisconnectReason::other(rdp::ErrorInfo::description(info->error_info))});
        }
        return out;
    }
    if (std::holds_alternative<rdp::ShutdownDeniedPdu>(body)) {
        pdu::x224::X224<pdu::mcs::McsMessage> ultimatum{pdu::mcs::McsMessage{
            pdu::mcs::DisconnectProviderUltimatum{pdu::mcs::DisconnectReason::UserRequested}}};
        auto bytes = core::encode_vec(ultimatum);
        if (!bytes)
            return std::unexpected(
                SessionError::from(connector::ConnectionError::from(std::move(bytes).error())));
        out.emplace_back(stage_output::ResponseFrame{std::move(*bytes)});
        out.emplace_back(stage_output::Terminate{DisconnectReason::user_initiated()});
        return out;
    }
    if (const auto* update = std::get_if<rdp::UpdatePdu>(&body))
        return slow_path_update(image, update->data);
    if (const auto* pointer = std::get_if<rdp::PointerPdu>(&body))
        return slow_path_pointer(image, pointer->data);
    if (const auto* request = std::get_if<pdu::autodetect::AutoDetectRequest>(&body)) {
        if (const auto* rtt = std::get_if<pdu::autodetect::RttRequest>(&request->value)) {
            auto bytes = encode_share_data(rdp::ShareDataPdu{pdu::autodetect::AutoDetectResponse{
                pdu::autodetect::RttResponse{rtt->sequence_number}}});
            if (!bytes) return std::unexpected(std::move(bytes).error());
            out.emplace_back(stage_output::ResponseFrame{std::move(*bytes)});
        } else if (const auto* result = std::get_if<pdu::autodetect::NetworkCharacteristicsResult>(
                       &request->value)) {
            out.emplace_back(stage_output::AutoDetect{*result});
        }
        return out;
    }
    return std::unexpected(
        SessionError::reason("IO channel", "unhandled PDU: " + std::string{header->pdu.name()}));
}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::process_static_chunk(
    std::uint16_t channel_id, core::Bytes data) {
    if (static_channels_.by_channel_id(channel_id) == nullptr) {
        return std::unexpected(SessionError::reason(
            "X224", "unexpected channel received: ID " + std::to_string(channel_id)));
    }
    // Reassembly is capped per processor and restarts on a first chunk.
    auto messages = static_channels_.process_chunk(channel_id, data);
    if (!messages)
        return std::unexpected(SessionError::pdu("payload error", std::move(messages).error()));
    std::vector<StageOutput> out;
    // Answers go out from the client's own MCS user channel.
    auto frames = svc::chunk_and_encode(std::move(*messages), channel_id, user_channel_id_);
    if (!frames)
        return std::unexpected(SessionError::encode("encode error", std::move(frames).error()));
    out.emplace_back(stage_output::ResponseFrame{std::move(*frames)});
    return out;
}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::slow_path_update(
    DecodedImage& image, core::Bytes data) {
    std::vector<StageOutput> out;
    core::ReadCursor src{data};
    auto type = src.try_read_u16(SLOW_PATH);
    if (!type) return std::unexpected(decode_error(std::move(type).error()));
    switch (*type) {
        case 0:
        case 3:
            return out;
        case 1: {
            auto count = src.try_read_u16(SLOW_PATH);
            if (!count) return std::unexpected(decode_error(std::move(count).error()));
            std::vector<fp::BitmapData> rects;
            for (std::size_t i = 0; i < *count; ++i) {
                auto b = fp::BitmapData::decode(src);
                if (!b) return std::unexpected(decode_error(std::move(b).error()));
                rects.push_back(*b);
            }
            auto kinds = apply_bitmap_update(fast_path_.graphics(), image, rects);
            if (!kinds) return std::unexpected(std::move(kinds).error());
            fast_path::append_outputs(out, std::move(*kinds));
            return out;
        }
        case 2:
            core::log_record(core::LogLevel::Warn, log_target::ACTIVE_STAGE,
                             "Slow-path palette update not supported (8bpp)");
            return out;
        default:
            return std::unexpected(decode_error(core::DecodeError::invalid_field(
                SLOW_PATH, "updateType", "unknown slow-path graphics update type")));
    }
}

std::expected<std::vector<StageOutput>, SessionError> ActiveStage::slow_path_pointer(
    DecodedImage& image, core::Bytes data) {
    constexpr std::string_view ctx = "slow-path pointer update";
    core::ReadCursor src{data};
    if (auto r = src.ensure(ctx, 4); !r) return std::unexpected(decode_error(std::move(r).error()));
    const std::uint16_t type = src.read_u16();
    src.advance(2);
    std::optional<PointerUpdate> update;
    const auto take = [&](auto decoded) -> std::expected<void, SessionError> {
        if (!decoded) return std::unexpected(decode_error(std::move(decoded).error()));
        update = PointerUpdate{*decoded};
        return {};
    };
    std::expected<void, SessionError> r{};
    switch (type) {
        case 1: {
            auto kind = src.try_read_u32(ctx);
            if (!kind) return std::unexpected(decode_error(std::move(kind).error()));
            if (*kind == 0) {
                update = PointerUpdate{fp::HiddenPointer{}};
            } else if (*kind == 0x7F00) {
                update = PointerUpdate{fp::DefaultPointer{}};
            } else {
                return std::unexpected(decode_error(core::DecodeError::invalid_field(
                    ctx, "systemPointerType", "unknown system pointer type")));
            }
            break;
        }
        case 3:
            r = take(fp::Point16::decode(src));
            break;
        case 6:
            r = take(fp::ColorPointerAttribute::decode(src));
            break;
        case 7:
            r = take(fp::CachedPointerAttribute::decode(src));
            break;
        case 8:
            r = take(fp::PointerAttribute::decode(src));
            break;
        case 9:
            r = take(fp::LargePointerAttribute::decode(src));
            break;
        default:
            return std::unexpected(decode_error(core::DecodeError::invalid_field(
                ctx, "messageType", "unknown slow-path pointer message type")));
    }
    if (!r) return std::unexpected(std::move(r).error());
    auto kinds = apply_pointer_update(fast_path_.graphics(), image, *update);
    if (!kinds) return std::unexpected(std::move(kinds).error());
    std::vector<StageOutput> out;
    fast_path::append_outputs(out, std::move(*kinds));
    return out;
}

}  // namespace tessel::session
