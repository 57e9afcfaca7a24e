// Recording text. The number form follows the usual shortest round-trip rule of JSON writers;
// std::to_chars gives the shortest digits but neither "2.0" (it writes "2") nor "0.00001" (it
// prefers "1e-05"), so the digits and exponent it finds are laid out here.
#include "term/core/event_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tolvarin::term {
namespace {

// What starts at the front of a byte run: a well-formed UTF-8 sequence of `valid` bytes, or an
// ill-formed one whose maximal subpart (the lead byte and the continuation bytes still allowed
// after it, at least one byte) is `invalid` bytes long and becomes one replacement character.
struct Utf8Scan {
    std::size_t valid = 0;    // length of a well-formed sequence, or 0
    std::size_t invalid = 0;  // length of the maximal ill-formed subpart when valid is 0
};

Utf8Scan scan_utf8(std::span<const std::byte> s) {
    const auto at = [&](std::size_t i) { return std::to_integer<unsigned>(s[i]); };
    const unsigned b0 = at(0);
    if (b0 < 0x80) return {1, 0};
    std::size_t length = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {0, 1};  // a continuation byte, 0xC0, 0xC1 or 0xF5..0xFF
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) return {0, i};
        const unsigned b = at(i);
        const unsigned low = i == 1 ? lo : 0x80;
        const unsigned high = i == 1 ? hi : 0xBF;
        if (b < low || b > high) return {0, i};
    }
    return {length, 0};
}

void append_digits(std::string& out, std::uint64_t v) {
    std::array<char, 24> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), r.ptr);
}

}  // namespace

void append_shortest_number(std::string& out, double value) {
    // "-1.2345e-07": the shortest digits in scientific form.
    std::array<char, 40> buf{};
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    if (text.starts_with('-')) {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    // to_chars writes the exponent with its sign ("e+16", "e-07"); from_chars takes no "+".
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // Drop the trailing zeros of the significand ("0" stays "0").
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int length = static_cast<int>(digits.size());
    // value = 0.d1d2...dn * 10^point
    const int point = exponent + 1;
    if (point > 16 || point <= -5) {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        if (exponent < 0) out.push_back('-');
        append_digits(out, static_cast<std::uint64_t>(std::abs(exponent)));
    } else if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (point >= length) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point - length), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
}

void append_json_bytes(std::string& out, std::span<const std::byte> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned b = std::to_integer<unsigned>(bytes[i]);
        if (b >= 0x80) {
            const Utf8Scan scan = scan_utf8(bytes.subspan(i));
            if (scan.valid != 0) {
                out.append(reinterpret_cast<const char*>(bytes.data() + i), scan.valid);
                i += scan.valid;
            } else {
                out.append("\\ufffd");
                i += scan.invalid;
            }
            continue;
        }
        ++i;
        switch (b) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case 0x08:
                out.append("\\b");
                break;
            case 0x09:
                out.append("\\t");
                break;
            case 0x0A:
                out.append("\\n");
                break;
            case 0x0C:
                out.append("\\f");
                break;
            case 0x0D:
                out.append("\\r");
                break;
            default:
                if (b < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
                } else {
                    out.push_back(static_cast<char>(b));
                }
        }
    }
    out.push_back('"');
}

void append_header_line(std::string& out, std::uint64_t width, std::uint64_t height,
                        std::chrono::system_clock::time_point now) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    out.append(R"({"version":2,"width":)");
    append_digits(out, std::min(width, kMaxRecordedSize));
    out.append(R"(,"height":)");
    append_digits(out, std::min(height, kMaxRecordedSize));
    out.append(R"(,"timestamp":)");
    // duration_cast truncates toward zero, so an instant just before 1970 also gives 0.
    append_digits(out, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
    out.append("}\n");
}

void append_event_line(std::string& out, double seconds, std::span<const std::byte> batch) {
    out.push_back('[');
    append_shortest_number(out, seconds);
    out.append(R"(,"o",)");
    append_json_bytes(out, batch);
    out.append("]\n");
}

}  // namespace tolvarin::term
