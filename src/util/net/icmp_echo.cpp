#include "util/net/icmp_echo.hpp"

namespace tolvarin::util::net {

namespace {

// The smallest IPv4 header, and where its length sits (the low nibble of byte 0, in words).
constexpr std::size_t kMinIpv4Header = 20;

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8U | bytes[i + 1]);
    }
    if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8U);
    while (sum >> 16U) sum = (sum & 0xFFFFU) + (sum >> 16U);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::vector<std::uint8_t> echo_request(bool v6, std::uint16_t identifier, std::uint16_t sequence,
                                       std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(kEchoHeader + payload.size());
    out[0] = v6 ? kEchoRequestV6 : kEchoRequestV4;
    out[4] = static_cast<std::uint8_t>(identifier >> 8U);
    out[5] = static_cast<std::uint8_t>(identifier);
    out[6] = static_cast<std::uint8_t>(sequence >> 8U);
    out[7] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 0; i < payload.size(); ++i) out[kEchoHeader + i] = payload[i];
    if (!v6) {
        const std::uint16_t sum = internet_checksum(out);
        out[2] = static_cast<std::uint8_t>(sum >> 8U);
        out[3] = static_cast<std::uint8_t>(sum);
    }
    return out;
}

bool is_echo_reply(std::span<const std::uint8_t> packet, bool v6, bool with_ip_header,
                   bool check_identifier, std::uint16_t identifier, std::uint16_t sequence) {
    if (with_ip_header) {
        if (packet.size() < kMinIpv4Header) return false;
        const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0FU) * 4;
        if (header < kMinIpv4Header || packet.size() < header) return false;
        packet = packet.subspan(header);
    }
    if (packet.size() < kEchoHeader) return false;
    if (packet[0] != (v6 ? kEchoReplyV6 : kEchoReplyV4) || packet[1] != 0) return false;
    const auto id = static_cast<std::uint16_t>(packet[4] << 8U | packet[5]);
    const auto seq = static_cast<std::uint16_t>(packet[6] << 8U | packet[7]);
    if (check_identifier && id != identifier) return false;
    return seq == sequence;
}

}  // namespace tolvarin::util::net
