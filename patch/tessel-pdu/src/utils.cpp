// UTF-8 / UTF-16LE text helpers.
#include "tessel/pdu/utils.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessel::pdu::utils {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one UTF-8 scalar at text[i], advancing i; invalid input yields U+FFFD for one byte.
char32_t next_scalar(std::string_view text, std::size_t& i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        valid = false;
        ++i;
        return REPLACEMENT;
    }
    if (text.size() - i <= n) {
        valid = false;
        ++i;
        return REPLACEMENT;
    }
    for (std::size_t k = 1; k <= n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            valid = false;
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        ++i;
        return REPLACEMENT;
    }
    i += n + 1;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the run of ASCII bytes that starts the text. Names and paths are mostly
// ASCII, and each ASCII byte is one UTF-16 unit: the run needs no decoding.
std::size_t ascii_prefix(std::string_view text) noexcept {
    std::size_t i = 0;
    // Eight bytes at a time: a set top bit in any of them ends the run.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

template <class F>
void for_each_utf16_unit(std::string_view text, F&& f) {
    const std::size_t ascii = ascii_prefix(text);
    for (std::size_t k = 0; k < ascii; ++k) f(static_cast<std::uint16_t>(text[k]));
    std::size_t i = ascii;
    while (i < text.size()) {
        bool valid = false;
        char32_t cp = next_scalar(text, i, valid);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            f(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            f(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            f(static_cast<std::uint16_t>(cp));
        }
    }
}

std::size_t utf16_units(std::string_view text) {
    const std::size_t ascii = ascii_prefix(text);
    if (ascii == text.size()) return ascii;
    std::size_t n = ascii;
    for_each_utf16_unit(text.substr(ascii), [&](std::uint16_t) { ++n; });
    return n;
}

// Strict UTF-16 to UTF-8: false on an unpaired surrogate.
bool utf16_to_utf8(core::Bytes bytes, std::string& out, bool strict) {
    const std::size_t units = bytes.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = static_cast<char32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t lo = static_cast<char32_t>(bytes[2 * k + 2] | (bytes[2 * k + 3] << 8));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict) return false;
            append_utf8(out, REPLACEMENT);
            continue;
        }
        append_utf8(out, u);
    }
    return true;
}

}  // namespace

std::expected<std::string, core::DecodeError> decode_string(core::ReadCursor& src, CharacterSet set,
                                                            bool null_terminated) {
    const core::Bytes rest = src.remaining();
    std::size_t used = 0;
    if (set == CharacterSet::Ansi) {
        if (null_terminated) {
            auto it = std::find(rest.begin(), rest.end(), std::uint8_t{0});
            used = it == rest.end() ? rest.size() : static_cast<std::size_t>(it - rest.begin()) + 1;
        } else {
            used = rest.size();
        }
        core::Bytes raw = rest.first(used);
        std::size_t end = raw.size();
        while (end > 0 && raw[end - 1] == 0) --end;
        std::string_view text{reinterpret_cast<const char*>(raw.data()), end};
        for (std::size_t i = 0; i < text.size();) {
            bool valid = false;
            (void)next_scalar(text, i, valid);
            if (!valid) {
                return std::unexpected(core::DecodeError::invalid_field(
                    "UTF8 decode", "buffer", "Failed to decode UTF8 string"));
            }
        }
        src.advance(used);
        return std::string(text);
    }
    const std::size_t even = rest.size() & ~std::size_t{1};
    if (null_terminated) {
        used = even;
        for (std::size_t k = 0; k + 1 < rest.size(); k += 2) {
            if (rest[k] == 0 && rest[k + 1] == 0) {
                used = k + 2;
                break;
            }
        }
    } else {
        used = even;
    }
    std::size_t end = used;
    while (end >= 2 && rest[end - 1] == 0 && rest[end - 2] == 0) end -= 2;
    std::string out;
    if (!utf16_to_utf8(rest.first(end), out, true)) {
        return std::unexpected(core::DecodeError::invalid_field("UTF16 decode", "buffer",
                                                                "Failed to decode UTF16 string"));
    }
    src.advance(used);
    return out;
}

std::expected<std::vector<std::string>, core::DecodeError> read_multistring(core::ReadCursor& src,
                                                                            CharacterSet set) {
    std::vector<std::string> out;
    for (;;) {
        auto s = decode_string(src, set, true);
        if (!s) return std::unexpected(s.error());
        if (s->empty()) return out;
        out.push_back(std::move(*s));
    }
}

std::size_t encoded_str_len(std::string_view text, CharacterSet set,
                            bool null_terminated) noexcept {
    if (set == CharacterSet::Ansi) return text.size() + (null_terminated ? 1 : 0);
    return utf16_units(text) * 2 + (null_terminated ? 2 : 0);
}

std::expected<std::size_t, core::EncodeError> encode_string(core::WriteCursor& dst,
                                                            std::string_view text, CharacterSet set,
                                                            bool null_terminated) {
    const std::size_t need = encoded_str_len(text, set, null_terminated);
    if (dst.len() < need) {
        return std::unexpected(core::EncodeError::not_enough_bytes(
            set == CharacterSet::Ansi ? "Encode string (UTF-8)" : "Encode string (UTF-16)",
            dst.len(), need));
    }
    if (set == CharacterSet::Ansi) {
        dst.write_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (null_terminated) dst.write_u8(0);
    } else {
        for_each_utf16_unit(text, [&](std::uint16_t u) { dst.write_u16(u); });
        if (null_terminated) dst.write_u16(0);
    }
    return need;
}

std::vector<std::uint8_t> str_to_utf16_bytes(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    for_each_utf16_unit(text, [&](std::uint16_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    });
    return out;
}

std::string utf16_bytes_to_string(core::Bytes bytes) {
    std::string out;
    (void)utf16_to_utf8(bytes, out, false);
    return out;
}

void write_fixed_utf16(core::WriteCursor& dst, std::string_view text, std::size_t field_bytes) {
    const std::size_t max_units = field_bytes / 2 - 1;
    std::size_t written = 0;
    // Never split a surrogate pair at the truncation point.
    std::size_t units = 0;
    std::vector<std::uint16_t> buf;
    for_each_utf16_unit(text, [&](std::uint16_t u) { buf.push_back(u); });
    units = std::min(buf.size(), max_units);
    if (units > 0 && buf[units - 1] >= 0xD800 && buf[units - 1] <= 0xDBFF) --units;
    for (std::size_t k = 0; k < units; ++k) dst.write_u16(buf[k]);
    written = units * 2;
    dst.write_zeros(field_bytes - written);
}

std::string read_fixed_utf16(core::ReadCursor& src, std::size_t field_bytes) {
    core::Bytes raw = src.read_slice(field_bytes);
    std::size_t end = 0;
    while (end + 1 < raw.size() && (raw[end] != 0 || raw[end + 1] != 0)) end += 2;
    return utf16_bytes_to_string(raw.first(end));
}

}  // namespace tessel::pdu::utils
