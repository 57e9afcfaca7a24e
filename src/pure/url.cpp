// WHATWG URL parsing for absolute URLs; see url.hpp for the subset. The host parsers follow
// the standard's algorithms step by step, since proxy hosts are where the legacy IPv4 forms
// (0x7f.1, 2130706433) and IPv6 compression must come out exactly as a browser writes them.
#include "pure/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tolvarin::util {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::unexpected<UrlError> fail(std::string message) {
    return std::unexpected(UrlError{std::move(message)});
}

// Percent-encode sets of the standard, as predicates over bytes.
bool in_c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= ']') || c == '|';
}

template <class Pred>
std::string percent_encode(std::string_view in, Pred in_set) {
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c))
            out += fmt::format("%{:02X}", c);
        else
            out.push_back(ch);
    }
    return out;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool is_forbidden_host(unsigned char c) {
    static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 ---------------------------------------------------------------------------------

// One part of an IPv4 address: decimal, 0x-hexadecimal or 0-octal. Values beyond 2^32 are
// capped there: they are out of range whatever their true size.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    if (in.empty()) return 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
    for (char c : in) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = std::min(kCap,
                         value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            break;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("IPv4 address with more than four parts");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return fail(fmt::format("invalid IPv4 part \"{}\"", p));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("IPv4 part out of range");
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("IPv4 address out of range");
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// --- IPv6 ---------------------------------------------------------------------------------

std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };
    const auto bad = fail("invalid IPv6 address");
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return bad;
        if (at(p) == ':') {
            if (compress) return bad;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad;
            p -= length;
            if (piece > 6) return bad;
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return bad;
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = n;
                    else if (*v4 == 0)
                        return bad;
                    else
                        v4 = *v4 * 10 + n;
                    if (*v4 > 255) return bad;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return bad;
        } else if (at(p) != -1) {
            return bad;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> run_start;
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            run_start = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (run_start && *run_start == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// --- hosts --------------------------------------------------------------------------------

std::expected<std::string, UrlError> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') return fail("unclosed IPv6 address");
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (!special) {
        for (char c : in)
            if (is_forbidden_host(static_cast<unsigned char>(c)))
                return fail("forbidden character in host");
        return percent_encode(in, in_c0_control_set);
    }
    std::string domain = percent_decode(in);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return fail("international domain names are not supported");
        c = lower(c);
    }
    if (domain.empty()) return fail("empty host");
    for (char c : domain)
        if (is_forbidden_domain(static_cast<unsigned char>(c)))
            return fail("forbidden character in host");
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

}  // namespace

std::optional<std::uint16_t> url_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const {
    return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
           scheme_ == "ftp" || scheme_ == "file";
}

std::expected<Url, UrlError> Url::parse(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    std::string_view s = input;

    if (s.empty() || !is_alpha(s.front())) return fail("relative URL without a base");
    std::size_t i = 1;
    while (i < s.size() &&
           (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    if (i >= s.size() || s[i] != ':') return fail("relative URL without a base");

    Url url;
    url.scheme_.reserve(i);
    for (std::size_t k = 0; k < i; ++k) url.scheme_.push_back(lower(s[k]));
    if (url.scheme_ == "file") return fail("file URLs are not supported");
    std::string_view rest = s.substr(i + 1);
    const bool special = url.is_special();

    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        // No authority: a path (opaque or absolute) and nothing else of interest here.
        url.rest_ = percent_encode(rest, in_c0_control_set);
        return url;
    }

    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\'))
        ++end;
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = rest.substr(end);

    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (authority.empty()) return fail("credentials without a host");
        const auto colon = userinfo.find(':');
        url.username_ = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos)
            url.password_ = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    }

    std::size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') inside_brackets = true;
        if (authority[k] == ']') inside_brackets = false;
        if (authority[k] == ':' && !inside_brackets) {
            colon = k;
            break;
        }
    }
    const auto host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        if (host_text.empty()) return fail("port without a host");
        const auto port_text = authority.substr(colon + 1);
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return fail("invalid port");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return fail("port out of range");
            }
            if (url_default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
        }
    }
    if (host_text.empty()) {
        if (special) return fail("empty host");
        url.host_ = std::string();
    } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::unexpected(host.error());
        url.host_ = std::move(*host);
    }

    // Path, query and fragment, each with its own encoding; the path's backslashes of a
    // special URL are slashes.
    const auto hash = tail.find('#');
    std::string_view fragment =
        hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
    tail = tail.substr(0, hash);
    const auto question = tail.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : tail.substr(question);
    std::string path(tail.substr(0, question));
    if (special) {
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.empty()) path = "/";
    }
    url.rest_ = percent_encode(path, in_path_set);
    if (!query.empty()) url.rest_ += "?" + percent_encode(query.substr(1), in_query_set);
    if (!fragment.empty()) url.rest_ += "#" + percent_encode(fragment.substr(1), in_fragment_set);
    return url;
}

bool Url::set_username(std::string_view value) {
    if (!can_have_credentials()) return false;
    username_ = percent_encode(value, in_userinfo_set);
    return true;
}

bool Url::set_password(std::string_view value) {
    if (!can_have_credentials()) return false;
    password_ = percent_encode(value, in_userinfo_set);
    return true;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += "@";
        }
        out += *host_;
        if (port_) out += fmt::format(":{}", *port_);
    }
    out += rest_;
    return out;
}

}  // namespace tolvarin::util
