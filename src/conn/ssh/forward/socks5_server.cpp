// g++ 12 reports asio's coroutine frame allocator as mismatched when frames are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "conn/ssh/forward/socks5_server.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tolvarin::conn::ssh::forward::socks5 {

namespace asio = boost::asio;

namespace {

// VER NMETHODS, VER CMD RSV ATYP: the fixed heads of the two client messages.
constexpr std::size_t kGreetingHead = 2;
constexpr std::size_t kRequestHead = 4;
constexpr std::size_t kIpv4Length = 4;
constexpr std::size_t kIpv6Length = 16;
constexpr std::size_t kPortLength = 2;
// The longest greeting (2 + 255 methods) and request (4 + 1 + 255 + 2) both fit.
constexpr std::size_t kMaxHandshake = 512;

Request refuse(Reply reply) {
    Request r;
    r.status = Status::Error;
    r.refusal = reply;
    return r;
}

}  // namespace

Greeting parse_greeting(std::span<const std::uint8_t> bytes) {
    Greeting g;
    if (bytes.size() < kGreetingHead) return g;
    if (bytes[0] != kVersion) {
        g.status = Status::Error;
        return g;
    }
    const std::size_t methods = bytes[1];
    if (bytes.size() < kGreetingHead + methods) return g;
    const auto offered = bytes.subspan(kGreetingHead, methods);
    g.no_auth = std::find(offered.begin(), offered.end(), kMethodNoAuth) != offered.end();
    g.status = Status::Done;
    g.length = kGreetingHead + methods;
    return g;
}

Request parse_request(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kRequestHead) return Request{};
    if (bytes[0] != kVersion) return refuse(Reply::GeneralFailure);
    if (bytes[1] != kCommandConnect) return refuse(Reply::CommandNotSupported);
    const std::uint8_t type = bytes[3];
    std::size_t address_at = kRequestHead;
    std::size_t address_length = 0;
    switch (type) {
        case kAddressIpv4:
            address_length = kIpv4Length;
            break;
        case kAddressIpv6:
            address_length = kIpv6Length;
            break;
        case kAddressDomain:
            if (bytes.size() < kRequestHead + 1) return Request{};
            address_length = bytes[kRequestHead];
            address_at = kRequestHead + 1;
            if (address_length == 0) return refuse(Reply::GeneralFailure);
            break;
        default:
            return refuse(Reply::AddressTypeNotSupported);
    }
    const std::size_t total = address_at + address_length + kPortLength;
    if (bytes.size() < total) return Request{};
    const auto address = bytes.subspan(address_at, address_length);
    Request r;
    if (type == kAddressIpv4) {
        asio::ip::address_v4::bytes_type b{};
        std::copy(address.begin(), address.end(), b.begin());
        r.host = asio::ip::address_v4(b).to_string();
    } else if (type == kAddressIpv6) {
        asio::ip::address_v6::bytes_type b{};
        std::copy(address.begin(), address.end(), b.begin());
        r.host = asio::ip::address_v6(b).to_string();
    } else {
        r.host.assign(address.begin(), address.end());
        // The name travels on as a C string: a NUL inside would silently shorten it.
        if (r.host.find('\0') != std::string::npos) return refuse(Reply::GeneralFailure);
    }
    r.port = static_cast<std::uint16_t>((bytes[total - 2] << 8U) | bytes[total - 1]);
    r.status = Status::Done;
    r.length = total;
    return r;
}

Reply reply_for_open_failure(bool refused, std::uint32_t reason, std::string_view description) {
    // RFC 4254 section 5.1.
    constexpr std::uint32_t kAdministrativelyProhibited = 1;
    constexpr std::uint32_t kConnectFailed = 2;
    if (!refused) return Reply::GeneralFailure;
    if (reason == kAdministrativelyProhibited) return Reply::NotAllowed;
    if (reason != kConnectFailed) return Reply::GeneralFailure;
    // The description is the server's error text (OpenSSH: strerror or gai_strerror).
    std::string lower(description);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("refused") != std::string::npos) return Reply::ConnectionRefused;
    if (lower.find("network is unreachable") != std::string::npos) return Reply::NetworkUnreachable;
    return Reply::HostUnreachable;
}

std::array<std::uint8_t, 10> encode_reply(Reply reply) {
    return {kVersion, static_cast<std::uint8_t>(reply), 0, kAddressIpv4, 0, 0, 0, 0, 0, 0};
}

asio::awaitable<bool> send_reply(asio::ip::tcp::socket& socket, Reply reply) {
    const auto bytes = encode_reply(reply);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<std::expected<Target, std::string>> socks5_handshake(
    asio::ip::tcp::socket& socket) {
    std::vector<std::uint8_t> buf;
    buf.reserve(kMaxHandshake);
    std::array<std::uint8_t, kMaxHandshake> chunk{};
    bool greeted = false;
    for (;;) {
        const std::span<const std::uint8_t> have(buf);
        if (!greeted) {
            const auto g = parse_greeting(have);
            if (g.status == Status::Error) co_return std::unexpected(std::string("not socks5"));
            if (g.status == Status::Done) {
                const std::uint8_t answer[] = {kVersion,
                                               g.no_auth ? kMethodNoAuth : kMethodNoneAcceptable};
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer),
                                                          asio::as_tuple(asio::use_awaitable));
                if (ec) co_return std::unexpected(fmt::format("write: {}", ec.message()));
                if (!g.no_auth) co_return std::unexpected(std::string("no acceptable method"));
                buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(g.length));
                greeted = true;
                continue;
            }
        } else {
            auto r = parse_request(have);
            if (r.status == Status::Error) {
                (void)co_await send_reply(socket, r.refusal);
                co_return std::unexpected(
                    fmt::format("request refused with {}", static_cast<int>(r.refusal)));
            }
            if (r.status == Status::Done) {
                Target t{std::move(r.host), r.port, {}};
                t.early_data.assign(buf.begin() + static_cast<std::ptrdiff_t>(r.length), buf.end());
                co_return t;
            }
        }
        if (buf.size() >= kMaxHandshake)
            co_return std::unexpected(std::string("handshake too long"));
        const std::size_t room = std::min(chunk.size(), kMaxHandshake - buf.size());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room),
                                                       asio::as_tuple(asio::use_awaitable));
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) co_return std::unexpected(fmt::format("read: {}", ec.message()));
    }
}

}  // namespace tolvarin::conn::ssh::forward::socks5
