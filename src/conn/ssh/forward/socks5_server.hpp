// The server side of SOCKS5 (RFC 1928) for dynamic forwarding, in its least form: no
// authentication, CONNECT only, addresses of type IPv4, domain name and IPv6. The decoders do
// no I/O; `socks5_handshake` drives them over an accepted socket.
//
//   client                                   we
//   VER=5 NMETHODS METHODS...        ->
//                                    <-      VER=5 METHOD (0, or 0xFF: nothing acceptable)
//   VER=5 CMD RSV ATYP ADDR PORT     ->
//                                    <-      VER=5 REP RSV ATYP=1 0.0.0.0 0   (after the
//                                            channel open: 0, or the reply for the server's
//                                            failure, reply_for_open_failure; 7 or 8 at once
//                                            for a command or address type we lack)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tolvarin::conn::ssh::forward::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kAddressIpv4 = 1;
inline constexpr std::uint8_t kAddressDomain = 3;
inline constexpr std::uint8_t kAddressIpv6 = 4;

// The reply codes we send (RFC 1928 section 6).
enum class Reply : std::uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    NotAllowed = 2,
    NetworkUnreachable = 3,
    HostUnreachable = 4,
    ConnectionRefused = 5,
    CommandNotSupported = 7,
    AddressTypeNotSupported = 8,
};

enum class Status { NeedMore, Done, Error };

// The method selection message. Error: a version other than 5 (not a SOCKS5 client: it gets
// no answer). Done with no_auth false: the client offered no method we take.
struct Greeting {
    Status status = Status::NeedMore;
    std::size_t length = 0;  // Done: the bytes it used
    bool no_auth = false;
};
[[nodiscard]] Greeting parse_greeting(std::span<const std::uint8_t> bytes);

// The request. Error carries the reply to send before closing: a version other than 5 and an
// empty domain name or one with a NUL byte are GeneralFailure, a command other than CONNECT
// CommandNotSupported, an unknown address type AddressTypeNotSupported. Command and address
// type are refused as soon as their bytes are in, before the address is read.
struct Request {
    Status status = Status::NeedMore;
    std::size_t length = 0;  // Done: the bytes it used
    Reply refusal = Reply::GeneralFailure;
    std::string host;  // dotted IPv4, IPv6 text form, or the name as sent (never resolved)
    std::uint16_t port = 0;
};
[[nodiscard]] Request parse_request(std::span<const std::uint8_t> bytes);

// The reply for a "direct-tcpip" open that failed. `refused`: the server answered with
// SSH_MSG_CHANNEL_OPEN_FAILURE, `reason` and `description` its fields (RFC 4254 section 5.1).
// Administratively prohibited is NotAllowed; connect failed is ConnectionRefused when the
// description says the target refused, NetworkUnreachable when it says so, otherwise
// HostUnreachable (a name that does not resolve, no route, no answer); resource shortage, an
// unknown channel type and an open that got no answer are GeneralFailure.
[[nodiscard]] Reply reply_for_open_failure(bool refused, std::uint32_t reason,
                                           std::string_view description);

// VER REP RSV ATYP=1 BND.ADDR=0.0.0.0 BND.PORT=0: the bound address is the server's business.
[[nodiscard]] std::array<std::uint8_t, 10> encode_reply(Reply reply);

// What a finished handshake asks for, and any bytes the client sent after its request.
struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> early_data;
};

// Runs the handshake up to the request. Refusals are answered here; then (and on a read
// error or a client that is not SOCKS5) the error says why, for the log. The caller bounds
// the time and sends the final reply with send_reply.
[[nodiscard]] boost::asio::awaitable<std::expected<Target, std::string>> socks5_handshake(
    boost::asio::ip::tcp::socket& socket);
[[nodiscard]] boost::asio::awaitable<bool> send_reply(boost::asio::ip::tcp::socket& socket,
                                                      Reply reply);

}  // namespace tolvarin::conn::ssh::forward::socks5
