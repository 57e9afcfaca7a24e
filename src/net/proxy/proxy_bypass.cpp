// Bypass matching. Addresses are read with inet_pton, which takes exactly the dotted-quad
// IPv4 form (no leading zeros, no short forms) and the standard IPv6 text forms.
#include "net/proxy/proxy_bypass.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace tolvarin::net::proxy {
namespace {

struct Address {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
};

std::optional<Address> read_address(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    char buf[65];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    Address a;
    if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "10", "192.168": one to four parts of at most 255, missing trailing parts zero.
std::optional<std::pair<Address, std::size_t>> read_short_ipv4(std::string_view text) {
    Address a;
    a.family = AF_INET;
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_digits(part) || parts == 4) return std::nullopt;
        unsigned v = 0;
        for (char c : part) {
            v = v * 10 + static_cast<unsigned>(c - '0');
            if (v > 255) return std::nullopt;
        }
        a.bytes[parts++] = static_cast<std::uint8_t>(v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return std::pair{a, parts};
}

struct Network {
    Address address;
    unsigned prefix;
};

// A piece read as a network, or nothing (it is then tried as an address or a name).
std::optional<Network> read_network(std::string_view piece) {
    const auto slash = piece.find('/');
    if (slash == std::string_view::npos || slash + 1 == piece.size()) return std::nullopt;
    std::string_view len = piece.substr(slash + 1);
    if (!len.empty() && len.front() == '+') len.remove_prefix(1);
    if (!is_digits(len)) return std::nullopt;
    // Leading zeros are allowed; the value must fit in 0..255.
    unsigned prefix = 0;
    for (char c : len) {
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        if (prefix > 255) return std::nullopt;
    }
    const auto addr_text = piece.substr(0, slash);
    if (auto a = read_address(addr_text)) return Network{*a, prefix};
    if (auto s = read_short_ipv4(addr_text)) {
        if (prefix >= 8 * s->second) return Network{s->first, prefix};
    }
    return std::nullopt;
}

bool in_network(const Address& host, const Network& net) {
    if (host.family != net.address.family) return false;
    const unsigned bits = host.family == AF_INET ? 32 : 128;
    if (net.prefix > bits) return false;
    const unsigned full = net.prefix / 8;
    if (std::memcmp(host.bytes.data(), net.address.bytes.data(), full) != 0) return false;
    const unsigned rest = net.prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (host.bytes[full] & mask) == (net.address.bytes[full] & mask);
}

bool same_address(const Address& a, const Address& b) {
    const std::size_t n = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool matches_piece(std::string_view host, std::string_view piece) {
    if (piece == "*") return true;
    bool suffix = false;
    std::string_view pattern = piece;
    if (pattern.starts_with(".") || pattern.starts_with("*.")) {
        suffix = true;
        if (pattern.starts_with(".")) pattern.remove_prefix(1);
        if (pattern.size() >= 2 && pattern.starts_with("*.")) pattern.remove_prefix(2);
    }
    if (pattern.find('/') != std::string_view::npos) {
        if (auto net = read_network(pattern)) {
            auto h = read_address(host);
            return h && in_network(*h, *net);
        }
    }
    if (auto a = read_address(pattern)) {
        auto h = read_address(host);
        return h && same_address(*h, *a);
    }
    const std::string h = ascii_lower(host);
    const std::string p = ascii_lower(pattern);
    if (h == p) return true;
    return suffix && h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

// Length of a White_Space code point's UTF-8 form at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view kMulti[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto m : kMulti)
        if (s.starts_with(m)) return m.size();
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

std::string effective_no_proxy(const std::optional<std::string>& list) {
    if (!list || trim_unicode(*list).empty()) return std::string(DEFAULT_NO_PROXY);
    return std::string(DEFAULT_NO_PROXY) + "," + *list;
}

bool no_proxy_matches(std::string_view host, const std::optional<std::string>& list) {
    const std::string effective = effective_no_proxy(list);
    host = trim_unicode(host);
    if (host.empty()) return true;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) return true;
    }
    std::string_view rest = effective;
    while (true) {
        const auto comma = rest.find(',');
        const auto piece = trim_unicode(rest.substr(0, comma));
        if (!piece.empty() && matches_piece(host, piece)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace tolvarin::net::proxy
