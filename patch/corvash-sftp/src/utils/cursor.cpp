// The checked byte cursor, the big-endian append helpers and lossy UTF-8 conversion.
#include "corvash/sftp/cursor.hpp"

namespace corvash::sftp {

namespace {
// Width of the count in front of every string.
constexpr std::size_t kCountSize = 4;
}  // namespace

std::expected<std::uint8_t, Error> Cursor::u8() {
    if (remaining() < 1) return std::unexpected(Error::short_field(remaining(), 1));
    return bytes_[pos_++];
}

std::expected<std::uint32_t, Error> Cursor::u32() {
    if (remaining() < 4) return std::unexpected(Error::short_field(remaining(), 4));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
}

std::expected<std::uint64_t, Error> Cursor::u64() {
    if (remaining() < 8) return std::unexpected(Error::short_field(remaining(), 8));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return v;
}

std::expected<std::span<const std::uint8_t>, Error> Cursor::counted() {
    if (remaining() < kCountSize) return std::unexpected(Error::short_count(remaining()));
    std::size_t start = pos_;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < kCountSize; ++i) n = (n << 8) | bytes_[start + i];
    if (n > remaining() - kCountSize)
        return std::unexpected(Error::bad_message("no remaining for vec"));
    pos_ = start + kCountSize + n;
    return bytes_.subspan(start + kCountSize, n);
}

std::expected<Bytes, Error> Cursor::byte_string() {
    auto s = counted();
    if (!s) return std::unexpected(std::move(s.error()));
    return Bytes(s->begin(), s->end());
}

std::expected<std::string, Error> Cursor::raw_string() {
    auto s = counted();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

std::expected<std::string, Error> Cursor::text() {
    auto s = counted();
    if (!s) return std::unexpected(std::move(s.error()));
    return utf8_lossy(*s);
}

Bytes Cursor::rest() {
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
    pos_ = bytes_.size();
    return out;
}

std::expected<void, Error> Cursor::skip(std::size_t n) {
    if (remaining() < n) return std::unexpected(Error::short_field(remaining(), n));
    pos_ += n;
    return {};
}

void put_u8(Bytes& out, std::uint8_t v) {
    out.push_back(v);
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_string(Bytes& out, std::span<const std::uint8_t> bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(Bytes& out, std::string_view text) {
    put_string(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void poke_u32(Bytes& out, std::size_t offset, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte; the ranges rule
        // out overlong forms, surrogates and values above U+10FFFF.
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete one is replaced as one unit.
        std::size_t n = 1;
        while (n < len && i + n < b.size()) {
            std::uint8_t cc = b[i + n];
            std::uint8_t l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
            ++n;
        }
        if (n == len) {
            out.append(reinterpret_cast<const char*>(&b[i]), len);
        } else {
            out += kReplacement;
        }
        i += n;
    }
    return out;
}

}  // namespace corvash::sftp
