// DER writing and checked BER reading.
#include "tessel/sspi/der.hpp"

namespace tessel::sspi::der {

namespace {
// The largest two-byte length the reader takes (the framing's bound as well).
constexpr std::size_t MAX_LENGTH = 65531;
}  // namespace

// Writes the shortest length form that fits: 5 becomes 05, 200 becomes 81 C8, 300 becomes 82 01 2C
// and 65536 becomes 83 01 00 00.
Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> c) {
    Bytes out{tag};
    const std::size_t n = c.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x10000) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

Bytes integer(std::uint32_t v) {
    // Minimal two's complement: a leading zero byte keeps a set top bit positive.
    Bytes c;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(v >> shift);
        // Skips leading zero bytes but never the last byte, so 0 is written as the single byte 00
        // instead of an empty value.
        if (c.empty() && b == 0 && shift > 0) continue;
        // Applies to the first byte kept: 128 becomes 00 80, while 127 stays 7F.
        if (c.empty() && (b & 0x80)) c.push_back(0);
        c.push_back(b);
    }
    return tlv(0x02, c);
}

Bytes signed_integer(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    Bytes c = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    // Drop leading bytes that only repeat the sign of the next one.
    while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) {
        // -1 shrinks from FF FF FF FF to FF. -129 stops at FF 7F, because dropping that FF would
        // leave 7F, which reads as +127.
        c.erase(c.begin());
    }
    return tlv(0x02, c);
}

Bytes octets(std::span<const std::uint8_t> v) {
    return tlv(0x04, v);
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Works on a local position and stores it only on success, so after an error the reader still
// stands at the same element and another tag can be tried.
std::expected<std::span<const std::uint8_t>, std::string> Reader::read(std::uint8_t tag,
                                                                       std::string_view wrong) {
    std::size_t p = at_;
    if (p >= b_.size()) return std::unexpected(std::string(SHORT));
    if (b_[p] != tag) return std::unexpected(std::string(wrong));
    ++p;
    if (p >= b_.size()) return std::unexpected(std::string(SHORT));
    std::size_t len = b_[p++];
    if (len == 0x81) {
        if (p >= b_.size()) return std::unexpected(std::string(SHORT));
        len = b_[p++];
    } else if (len == 0x82) {
        // Written as a subtraction because p never exceeds the size here, so it cannot wrap,
        // whereas adding a large length to p could.
        if (b_.size() - p < 2) return std::unexpected(std::string(SHORT));
        len = static_cast<std::size_t>(b_[p] << 8 | b_[p + 1]);
        p += 2;
        if (len > MAX_LENGTH) return std::unexpected("the length is too big");
    } else if (len >= 0x80) {
        // Covers 0x80, the indefinite form, and lengths of three or more bytes.
        return std::unexpected("invalid length of the length");
    }
    if (len > b_.size() - p) return std::unexpected(std::string(SHORT));
    at_ = p + len;
    // A view into the reader's input, which must outlive it.
    return b_.subspan(p, len);
}

std::expected<std::uint64_t, std::string> read_integer(Reader& r) {
    auto c = r.read(0x02, BAD_UNIVERSAL);
    if (!c) return std::unexpected(c.error());
    const std::size_t n = c->size();
    // The length is checked first so that the loop below cannot shift bytes out of the 64-bit
    // result.
    if (n != 1 && n != 2 && n != 3 && n != 4 && n != 8) {
        return std::unexpected("invalid integer len");
    }
    std::uint64_t v = 0;
    // Bytes are taken as unsigned, without sign extension: C0 00 00 6D reads as 0xC000006D.
    for (auto b : *c) v = (v << 8) | b;
    return v;
}

std::expected<Bytes, std::string> read_octets(Reader& r) {
    auto c = r.read(0x04, BAD_UNIVERSAL);
    if (!c) return std::unexpected(c.error());
    return Bytes(c->begin(), c->end());
}

}  // namespace tessel::sspi::der
