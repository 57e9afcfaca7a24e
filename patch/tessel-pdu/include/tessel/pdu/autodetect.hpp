// Network auto-detection: the requests a server sends (in a share-data PDU or during the
// connection) and the responses the client answers with. Every message starts with
// headerLength (u8), headerTypeId (u8), sequenceNumber (u16) and a request or response type.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::autodetect {

inline constexpr std::uint8_t TYPE_ID_AUTODETECT_REQUEST = 0x00;
inline constexpr std::uint8_t TYPE_ID_AUTODETECT_RESPONSE = 0x01;

// Request types.
inline constexpr std::uint16_t RDP_RTT_REQUEST_CONTINUOUS = 0x0001;
inline constexpr std::uint16_t RDP_RTT_REQUEST_CONNECT_TIME = 0x1001;
inline constexpr std::uint16_t RDP_BW_START_CONNECT_TIME = 0x0014;
inline constexpr std::uint16_t RDP_BW_START_RELIABLE_UDP = 0x0114;
inline constexpr std::uint16_t RDP_BW_START_LOSSY_UDP = 0x1014;
inline constexpr std::uint16_t RDP_BW_PAYLOAD = 0x0002;
inline constexpr std::uint16_t RDP_BW_STOP_CONNECT_TIME = 0x002B;
inline constexpr std::uint16_t RDP_BW_STOP_RELIABLE_UDP = 0x0429;
inline constexpr std::uint16_t RDP_BW_STOP_LOSSY_UDP = 0x0629;
inline constexpr std::uint16_t RDP_NETCHAR_RESULT_BASE_RTT_AVG_RTT = 0x0840;
inline constexpr std::uint16_t RDP_NETCHAR_RESULT_BW_AVG_RTT = 0x0880;
inline constexpr std::uint16_t RDP_NETCHAR_RESULT_ALL = 0x08C0;
// Response types.
inline constexpr std::uint16_t RDP_RTT_RESPONSE = 0x0000;
inline constexpr std::uint16_t RDP_BW_RESULTS_CONNECT_TIME = 0x0003;
inline constexpr std::uint16_t RDP_BW_RESULTS_CONTINUOUS = 0x000B;
inline constexpr std::uint16_t RDP_NETCHAR_SYNC = 0x0018;

struct RttRequest {
    std::uint16_t sequence_number = 0;
    std::uint16_t request_type = RDP_RTT_REQUEST_CONTINUOUS;
    bool operator==(const RttRequest&) const = default;
};
struct BandwidthMeasureStart {
    std::uint16_t sequence_number = 0;
    std::uint16_t request_type = RDP_BW_START_CONNECT_TIME;
    bool operator==(const BandwidthMeasureStart&) const = default;
};
// Payload and stop carry the measured bytes; only their length matters to the measurement,
// so the bytes stay a view into the frame.
struct BandwidthMeasurePayload {
    std::uint16_t sequence_number = 0;
    core::Bytes payload;
};
struct BandwidthMeasureStop {
    std::uint16_t sequence_number = 0;
    std::uint16_t request_type = RDP_BW_STOP_CONNECT_TIME;
    core::Bytes payload;  // only the connect-time form has one
};
struct NetworkCharacteristicsResult {
    std::uint16_t sequence_number = 0;
    std::uint16_t request_type = RDP_NETCHAR_RESULT_ALL;
    std::uint32_t base_rtt = 0;   // absent (0) in the bandwidth/average form
    std::uint32_t bandwidth = 0;  // absent (0) in the base/average form
    std::uint32_t average_rtt = 0;
    bool operator==(const NetworkCharacteristicsResult&) const = default;
};

struct AutoDetectRequest {
    std::variant<RttRequest, BandwidthMeasureStart, BandwidthMeasurePayload, BandwidthMeasureStop,
                 NetworkCharacteristicsResult>
        value;

    // headerLength must match the request type's form; an unknown request type is an
    // invalid field "requestType", a header type other than a request an unexpected message
    // type. Bytes after the request are left in the cursor.
    [[nodiscard]] static std::expected<AutoDetectRequest, core::DecodeError> decode(
        core::ReadCursor& src);
    [[nodiscard]] std::uint16_t sequence_number() const noexcept;
};

struct RttResponse {
    std::uint16_t sequence_number = 0;
    bool operator==(const RttResponse&) const = default;
};
struct BandwidthMeasureResults {
    std::uint16_t sequence_number = 0;
    std::uint16_t response_type = RDP_BW_RESULTS_CONNECT_TIME;
    std::uint32_t time_delta = 0;  // milliseconds
    std::uint32_t byte_count = 0;
    bool operator==(const BandwidthMeasureResults&) const = default;
};
struct NetworkCharacteristicsSync {
    std::uint16_t sequence_number = 0;
    std::uint32_t bandwidth = 0;
    std::uint32_t rtt = 0;
    bool operator==(const NetworkCharacteristicsSync&) const = default;
};

struct AutoDetectResponse {
    std::variant<RttResponse, BandwidthMeasureResults, NetworkCharacteristicsSync> value;

    [[nodiscard]] std::expected<void, core::EncodeError> encode(core::WriteCursor& dst) const;
    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] static constexpr std::string_view name() noexcept { return "AutoDetectResponse"; }
    [[nodiscard]] static std::expected<AutoDetectResponse, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const AutoDetectResponse&) const = default;
};

}  // namespace tessel::pdu::autodetect
