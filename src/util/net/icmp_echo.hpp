// ICMP echo messages (RFC 792, RFC 4443): the request we send and the check of what comes
// back. No I/O.
//
//   type(1) code(1) checksum(2) identifier(2) sequence(2) payload...
//
// IPv4 raw sockets hand us the IP header in front of the message; datagram ("ping") sockets
// and IPv6 sockets do not. The kernel fills the checksum of ICMPv6, and of a datagram
// socket's messages together with their identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvarin::util::net {

inline constexpr std::uint8_t kEchoRequestV4 = 8;
inline constexpr std::uint8_t kEchoReplyV4 = 0;
inline constexpr std::uint8_t kEchoRequestV6 = 128;
inline constexpr std::uint8_t kEchoReplyV6 = 129;
inline constexpr std::size_t kEchoHeader = 8;

// An echo request with the checksum filled in for IPv4 (harmless where the kernel redoes it).
[[nodiscard]] std::vector<std::uint8_t> echo_request(bool v6, std::uint16_t identifier,
                                                     std::uint16_t sequence,
                                                     std::span<const std::uint8_t> payload);

// True when `packet` is the echo reply to our request. `with_ip_header`: an IPv4 raw socket's
// packet, whose header is skipped first. `check_identifier`: false for datagram sockets, whose
// identifier the kernel chose (it only hands that socket its own replies).
[[nodiscard]] bool is_echo_reply(std::span<const std::uint8_t> packet, bool v6, bool with_ip_header,
                                 bool check_identifier, std::uint16_t identifier,
                                 std::uint16_t sequence);

}  // namespace tolvarin::util::net
