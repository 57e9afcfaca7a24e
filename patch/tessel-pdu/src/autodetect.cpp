#include "tessel/pdu/autodetect.hpp"

#include "tessel/core/try.hpp"

namespace tessel::pdu::autodetect {

namespace {

constexpr std::string_view REQUEST_DECODE =
    "<tessel_pdu::rdp::autodetect::AutoDetectRequest as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view RESPONSE_DECODE =
    "<tessel_pdu::rdp::autodetect::AutoDetectResponse as tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view RESPONSE_ENCODE =
    "<tessel_pdu::rdp::autodetect::AutoDetectResponse as tessel_core::encode::Encode>::encode";

constexpr std::size_t COMMON_HEADER = 6;  // headerLength, headerTypeId, sequence, type

std::unexpected<core::DecodeError> bad_length(std::string_view ctx) {
    return std::unexpected(
        core::DecodeError::invalid_field(ctx, "headerLength", "does not match the message type"));
}

}  // namespace

std::expected<AutoDetectRequest, core::DecodeError> AutoDetectRequest::decode(
    core::ReadCursor& src) {
    constexpr auto C = REQUEST_DECODE;
    TESSEL_TRY(src.ensure(C, COMMON_HEADER));
    const auto head = src.peek_slice(COMMON_HEADER);
    const std::uint8_t header_length = head[0];
    const std::uint8_t type_id = head[1];
    const auto seq = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
    const auto type = static_cast<std::uint16_t>(head[4] | (head[5] << 8));
    if (type_id != TYPE_ID_AUTODETECT_REQUEST) {
        return std::unexpected(core::DecodeError::unexpected_message_type(C, type_id));
    }
    auto expect_len = [&](std::size_t n) -> std::expected<void, core::DecodeError> {
        if (header_length != n) return bad_length(C);
        TESSEL_TRY(src.ensure(C, n));
        src.advance(COMMON_HEADER);
        return {};
    };
    // A u16 length then that many bytes.
    auto payload = [&]() -> std::expected<core::Bytes, core::DecodeError> {
        TESSEL_TRY_ASSIGN(auto len, src.try_read_u16(C));
        if (src.len() < len) {
            const std::size_t have = src.len();
            src.rewind(2 + COMMON_HEADER);
            return std::unexpected(core::DecodeError::not_enough_bytes(C, have, len));
        }
        return src.read_slice(len);
    };
    AutoDetectRequest r;
    switch (type) {
        case RDP_RTT_REQUEST_CONTINUOUS:
        case RDP_RTT_REQUEST_CONNECT_TIME:
            TESSEL_TRY(expect_len(COMMON_HEADER));
            r.value = RttRequest{seq, type};
            return r;
        case RDP_BW_START_CONNECT_TIME:
        case RDP_BW_START_RELIABLE_UDP:
        case RDP_BW_START_LOSSY_UDP:
            TESSEL_TRY(expect_len(COMMON_HEADER));
            r.value = BandwidthMeasureStart{seq, type};
            return r;
        case RDP_BW_PAYLOAD: {
            TESSEL_TRY(expect_len(COMMON_HEADER + 2));
            TESSEL_TRY_ASSIGN(auto bytes, payload());
            r.value = BandwidthMeasurePayload{seq, bytes};
            return r;
        }
        case RDP_BW_STOP_CONNECT_TIME: {
            TESSEL_TRY(expect_len(COMMON_HEADER + 2));
            TESSEL_TRY_ASSIGN(auto bytes, payload());
            r.value = BandwidthMeasureStop{seq, type, bytes};
            return r;
        }
        case RDP_BW_STOP_RELIABLE_UDP:
        case RDP_BW_STOP_LOSSY_UDP:
            TESSEL_TRY(expect_len(COMMON_HEADER));
            r.value = BandwidthMeasureStop{seq, type, {}};
            return r;
        case RDP_NETCHAR_RESULT_BASE_RTT_AVG_RTT:
        case RDP_NETCHAR_RESULT_BW_AVG_RTT: {
            TESSEL_TRY(expect_len(COMMON_HEADER + 8));
            NetworkCharacteristicsResult n{seq, type, 0, 0, 0};
            const std::uint32_t first = src.read_u32();
            (type == RDP_NETCHAR_RESULT_BW_AVG_RTT ? n.bandwidth : n.base_rtt) = first;
            n.average_rtt = src.read_u32();
            r.value = n;
            return r;
        }
        case RDP_NETCHAR_RESULT_ALL: {
            TESSEL_TRY(expect_len(COMMON_HEADER + 12));
            NetworkCharacteristicsResult n{seq, type, 0, 0, 0};
            n.base_rtt = src.read_u32();
            n.bandwidth = src.read_u32();
            n.average_rtt = src.read_u32();
            r.value = n;
            return r;
        }
        default:
            return std::unexpected(core::DecodeError::invalid_field(
                C, "requestType", "unknown auto-detect request type"));
    }
}

std::uint16_t AutoDetectRequest::sequence_number() const noexcept {
    return std::visit([](const auto& v) { return v.sequence_number; }, value);
}

std::size_t AutoDetectResponse::size() const noexcept {
    return std::holds_alternative<RttResponse>(value) ? COMMON_HEADER : COMMON_HEADER + 8;
}

std::expected<void, core::EncodeError> AutoDetectResponse::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(RESPONSE_ENCODE, size()));
    dst.write_u8(static_cast<std::uint8_t>(size()));
    dst.write_u8(TYPE_ID_AUTODETECT_RESPONSE);
    if (const auto* rtt = std::get_if<RttResponse>(&value)) {
        dst.write_u16(rtt->sequence_number);
        dst.write_u16(RDP_RTT_RESPONSE);
    } else if (const auto* bw = std::get_if<BandwidthMeasureResults>(&value)) {
        dst.write_u16(bw->sequence_number);
        dst.write_u16(bw->response_type);
        dst.write_u32(bw->time_delta);
        dst.write_u32(bw->byte_count);
    } else {
        const auto& nc = std::get<NetworkCharacteristicsSync>(value);
        dst.write_u16(nc.sequence_number);
        dst.write_u16(RDP_NETCHAR_SYNC);
        dst.write_u32(nc.bandwidth);
        dst.write_u32(nc.rtt);
    }
    return {};
}

std::expected<AutoDetectResponse, core::DecodeError> AutoDetectResponse::decode(
    core::ReadCursor& src) {
    constexpr auto C = RESPONSE_DECODE;
    TESSEL_TRY(src.ensure(C, COMMON_HEADER));
    const auto head = src.peek_slice(COMMON_HEADER);
    if (head[1] != TYPE_ID_AUTODETECT_RESPONSE) {
        return std::unexpected(core::DecodeError::unexpected_message_type(C, head[1]));
    }
    const auto seq = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
    const auto type = static_cast<std::uint16_t>(head[4] | (head[5] << 8));
    const std::size_t want = type == RDP_RTT_RESPONSE ? COMMON_HEADER : COMMON_HEADER + 8;
    if (type != RDP_RTT_RESPONSE && type != RDP_BW_RESULTS_CONNECT_TIME &&
        type != RDP_BW_RESULTS_CONTINUOUS && type != RDP_NETCHAR_SYNC) {
        return std::unexpected(core::DecodeError::invalid_field(
            C, "responseType", "unknown auto-detect response type"));
    }
    if (head[0] != want) return bad_length(C);
    TESSEL_TRY(src.ensure(C, want));
    src.advance(COMMON_HEADER);
    AutoDetectResponse r;
    if (type == RDP_RTT_RESPONSE) {
        r.value = RttResponse{seq};
    } else if (type == RDP_NETCHAR_SYNC) {
        const std::uint32_t bw = src.read_u32();
        r.value = NetworkCharacteristicsSync{seq, bw, src.read_u32()};
    } else {
        const std::uint32_t delta = src.read_u32();
        r.value = BandwidthMeasureResults{seq, type, delta, src.read_u32()};
    }
    return r;
}

}  // namespace tessel::pdu::autodetect
