// Frame-size probes and the server name derivation.
#include "tessel/connector/frame_hint.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace tessel::connector {

namespace {
constexpr std::string_view CREDSSP_CTX = "CredsspTsRequestHint";

// The description of a CredSSP hint failure, boxed as the source of an Other error.
struct HintFault {
    std::string_view text;
    [[nodiscard]] std::string to_string() const { return std::string(text); }
};

core::DecodeError credssp_fault(std::string_view text) {
    return core::DecodeError::other(CREDSSP_CTX, text).with_source(HintFault{text});
}
}  // namespace

FrameSizeResult X224Hint::frame_size(core::Bytes b) const {
    if (b.empty()) return std::nullopt;
    switch (b[0] & 0x03) {
        case 0x03: {
            if (b.size() < 4) return std::nullopt;
            if (b[0] != 3) {
                return std::unexpected(
                    core::DecodeError::unsupported_version("TPKT version", b[0]));
            }
            return FrameSize{true, static_cast<std::size_t>((b[2] << 8) | b[3])};
        }
        case 0x00: {
            if (b.size() < 2) return std::nullopt;
            if (b[1] < 0x80) return FrameSize{false, b[1]};
            if (b.size() < 3) return std::nullopt;
            return FrameSize{false, static_cast<std::size_t>(((b[1] & 0x7F) << 8) | b[2])};
        }
        default:
            return std::unexpected(
                core::DecodeError::unexpected_message_type("fpOutputHeader", b[0]));
    }
}

FrameSizeResult CredsspTsRequestHint::frame_size(core::Bytes b) const {
    if (b.empty()) return std::nullopt;
    if (b[0] != 0x30) return std::unexpected(credssp_fault("invalid sequence tag identifier"));
    if (b.size() < 2) return std::nullopt;
    std::size_t len = 0;
    // The header is the tag, the first length octet and the length octets that follow it, as
    // sent: a peer that writes a short value in a longer form than needed still frames right.
    std::size_t header = 2;
    if (b[1] < 0x80) {
        len = b[1];
    } else if (b[1] == 0x81) {
        if (b.size() < 3) return std::nullopt;
        len = b[2];
        header = 3;
    } else if (b[1] == 0x82) {
        if (b.size() < 4) return std::nullopt;
        len = static_cast<std::size_t>((b[2] << 8) | b[3]);
        if (len > 0xFFFB) return std::unexpected(credssp_fault("the length is too big"));
        header = 4;
    } else {
        return std::unexpected(credssp_fault("invalid length of the length"));
    }
    return FrameSize{true, len + header};
}

namespace {

std::optional<std::string> ip_text(int family, const void* addr) {
    char buf[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
}

bool parse_port(std::string_view s) {
    if (s.empty()) return false;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && p == s.data() + s.size() && value <= 0xFFFF;
}

// IPv4 "a.b.c.d:port" or "[v6]:port": the address in standard form.
std::optional<std::string> socket_address_ip(std::string_view t) {
    if (!t.empty() && t.front() == '[') {
        const auto close = t.find(']');
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            return std::nullopt;
        }
        if (!parse_port(t.substr(close + 2))) return std::nullopt;
        const std::string host{t.substr(1, close - 1)};
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
        return ip_text(AF_INET6, &a6);
    }
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos || !parse_port(t.substr(colon + 1))) return std::nullopt;
    const std::string host{t.substr(0, colon)};
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    return ip_text(AF_INET, &a4);
}

}  // namespace

std::string sanitize_server_name(std::string_view t) {
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::string(t);
    if (auto ip = socket_address_ip(t)) return *ip;
    const std::string whole{t};
    in6_addr a6{};
    if (::inet_pton(AF_INET6, whole.c_str(), &a6) == 1) return whole;
    return std::string(t.substr(0, colon));
}

}  // namespace tessel::connector
