// Strict standard Base64; see base64.hpp for the rules.
#include "pure/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tolvarin::util {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_reverse() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Base64Error::to_string() const {
    switch (kind) {
        case Kind::InvalidLength:
            return "Invalid input length.";
        case Kind::InvalidByte:
            return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(byte),
                               offset);
        case Kind::InvalidPadding:
            return "Invalid padding";
        case Kind::NonCanonicalTrailingBits:
            return fmt::format("Invalid last symbol {}, offset {}.",
                               static_cast<unsigned char>(byte), offset);
    }
    return "Invalid Base64";
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    using Kind = Base64Error::Kind;
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{Kind::InvalidLength});
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t q = 0; q < text.size(); q += 4) {
        const bool last = q + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[q + 3] == '=') pad = text[q + 2] == '=' ? 2 : 1;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[q + k];
            if (k >= 4 - pad) continue;  // the padding itself, checked above
            const std::uint8_t d = kReverse[static_cast<unsigned char>(c)];
            if (d == kInvalid) {
                // "=" anywhere but the canonical tail is bad padding, other bytes bad symbols.
                if (c == '=') return std::unexpected(Base64Error{Kind::InvalidPadding, q + k, c});
                return std::unexpected(Base64Error{Kind::InvalidByte, q + k, c});
            }
            v |= std::uint32_t{d} << (18 - 6 * k);
        }
        if (pad == 2 && (v & 0xFFFF) != 0)
            return std::unexpected(Base64Error{Kind::NonCanonicalTrailingBits, q + 1, text[q + 1]});
        if (pad == 1 && (v & 0xFF) != 0)
            return std::unexpected(Base64Error{Kind::NonCanonicalTrailingBits, q + 2, text[q + 2]});
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace tolvarin::util
