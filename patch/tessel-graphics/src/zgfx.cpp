// ZGFX decompression: the segmented envelope, the token table and the segment decoder.
#include "tessel/graphics/zgfx.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tessel::graphics::zgfx {

namespace {

constexpr std::uint8_t DESCRIPTOR_SINGLE = 0xE0;
constexpr std::uint8_t DESCRIPTOR_MULTIPART = 0xE1;
constexpr std::uint8_t COMPRESSION_RDP8 = 0x4;
constexpr std::size_t MULTIPART_HEADER = 7;
// Bits of the byte count of a raw run (distance 0).
constexpr unsigned RAW_RUN_COUNT_BITS = 15;

// Copies n bytes between buffers that do not overlap. Match copies are mostly a few dozen
// bytes, where a call to memcpy costs more than the copy: two overlapping fixed-size moves
// cover any n from 4 to 64 exactly, writing nothing outside the n bytes.
template <std::size_t W>
[[gnu::always_inline]] inline void copy_pair(std::uint8_t* dst, const std::uint8_t* src,
                                             std::size_t n) noexcept {
    std::uint8_t head[W];
    std::uint8_t tail[W];
    std::memcpy(head, src, W);
    std::memcpy(tail, src + n - W, W);
    std::memcpy(dst, head, W);
    std::memcpy(dst + n - W, tail, W);
}

[[gnu::always_inline]] inline void copy_bytes(std::uint8_t* dst, const std::uint8_t* src,
                                              std::size_t n) noexcept {
    if (n > 64) {
        std::memcpy(dst, src, n);
    } else if (n >= 32) {
        copy_pair<32>(dst, src, n);
    } else if (n >= 16) {
        copy_pair<16>(dst, src, n);
    } else if (n >= 8) {
        copy_pair<8>(dst, src, n);
    } else if (n >= 4) {
        copy_pair<4>(dst, src, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

enum class TokenKind : std::uint8_t { Literal8, FixedLiteral, Match };

struct Token {
    std::uint8_t prefix_len;
    std::uint16_t prefix;
    TokenKind kind;
    std::uint8_t value_bits;  // Literal8: 8; Match: bits added to the base
    std::uint32_t base;       // FixedLiteral: the byte; Match: the distance base
};

// The RDP8 bulk compression token table (MS-RDPEGFX), in the order tokens are tried.
constexpr std::array<Token, 40> TOKENS = {{
    {1, 0b0, TokenKind::Literal8, 8, 0},        {5, 17, TokenKind::Match, 5, 0},
    {5, 18, TokenKind::Match, 7, 32},           {5, 19, TokenKind::Match, 9, 160},
    {5, 20, TokenKind::Match, 10, 672},         {5, 21, TokenKind::Match, 12, 1696},
    {5, 24, TokenKind::FixedLiteral, 0, 0x00},  {5, 25, TokenKind::FixedLiteral, 0, 0x01},
    {6, 44, TokenKind::Match, 14, 5792},        {6, 45, TokenKind::Match, 15, 22176},
    {6, 52, TokenKind::FixedLiteral, 0, 0x02},  {6, 53, TokenKind::FixedLiteral, 0, 0x03},
    {6, 54, TokenKind::FixedLiteral, 0, 0xFF},  {7, 92, TokenKind::Match, 18, 54944},
    {7, 93, TokenKind::Match, 20, 317088},      {7, 110, TokenKind::FixedLiteral, 0, 0x04},
    {7, 111, TokenKind::FixedLiteral, 0, 0x05}, {7, 112, TokenKind::FixedLiteral, 0, 0x06},
    {7, 113, TokenKind::FixedLiteral, 0, 0x07}, {7, 114, TokenKind::FixedLiteral, 0, 0x08},
    {7, 115, TokenKind::FixedLiteral, 0, 0x09}, {7, 116, TokenKind::FixedLiteral, 0, 0x0A},
    {7, 117, TokenKind::FixedLiteral, 0, 0x0B}, {7, 118, TokenKind::FixedLiteral, 0, 0x3A},
    {7, 119, TokenKind::FixedLiteral, 0, 0x3B}, {7, 120, TokenKind::FixedLiteral, 0, 0x3C},
    {7, 121, TokenKind::FixedLiteral, 0, 0x3D}, {7, 122, TokenKind::FixedLiteral, 0, 0x3E},
    {7, 123, TokenKind::FixedLiteral, 0, 0x3F}, {7, 124, TokenKind::FixedLiteral, 0, 0x40},
    {7, 125, TokenKind::FixedLiteral, 0, 0x80}, {8, 188, TokenKind::Match, 20, 1365664},
    {8, 189, TokenKind::Match, 21, 2414240},    {8, 252, TokenKind::FixedLiteral, 0, 0x0C},
    {8, 253, TokenKind::FixedLiteral, 0, 0x38}, {8, 254, TokenKind::FixedLiteral, 0, 0x39},
    {8, 255, TokenKind::FixedLiteral, 0, 0x66}, {9, 380, TokenKind::Match, 22, 4511392},
    {9, 381, TokenKind::Match, 23, 8705696},    {9, 382, TokenKind::Match, 24, 17094304},
}};

constexpr unsigned LOOKUP_BITS = 9;  // the longest prefix
constexpr std::uint8_t NO_TOKEN = 0xFF;

// For each 9-bit window, the first token (in table order) whose prefix starts it. Built once
// per process on first use.
const std::array<std::uint8_t, 1u << LOOKUP_BITS>& token_lookup() {
    static const auto table = [] {
        std::array<std::uint8_t, 1u << LOOKUP_BITS> t{};
        t.fill(NO_TOKEN);
        for (std::size_t w = 0; w < t.size(); ++w) {
            for (std::size_t i = 0; i < TOKENS.size(); ++i) {
                const auto& tok = TOKENS[i];
                if ((w >> (LOOKUP_BITS - tok.prefix_len)) == tok.prefix) {
                    t[w] = static_cast<std::uint8_t>(i);
                    break;
                }
            }
        }
        return t;
    }();
    return table;
}

// Most-significant-bit-first reader over a segment's bit stream. Reads past the end fail;
// peeks past the end see zero bits.
class BitReader {
  public:
    BitReader(const std::uint8_t* data, std::size_t bytes, std::size_t bits)
        : data_(data), bytes_(bytes), bits_(bits) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return bits_ - pos_; }
    [[nodiscard]] std::size_t position() const noexcept { return pos_; }

    // The next n bits (n <= 32) as a number, zero-padded past the stream's end.
    [[nodiscard]] std::uint32_t peek(unsigned n) const noexcept {
        if (n == 0) return 0;
        const std::size_t byte = pos_ >> 3;
        const unsigned skip_bits = static_cast<unsigned>(pos_ & 7);
        if (byte + 8 <= bytes_) {
            // Eight whole bytes are there: one big-endian load covers skip + n <= 39 bits.
            std::uint64_t word;
            std::memcpy(&word, data_ + byte, 8);
            word = __builtin_bswap64(word) << skip_bits;
            return static_cast<std::uint32_t>(word >> (64 - n));
        }
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            acc <<= 8;
            if (byte + i < bytes_) acc |= data_[byte + i];
        }
        // acc holds 40 bits starting at byte; drop the bits before pos_ and keep n.
        const unsigned skip = static_cast<unsigned>(pos_ & 7);
        acc <<= skip;
        return static_cast<std::uint32_t>((acc >> (40 - n)) & ((std::uint64_t{1} << n) - 1));
    }
    [[nodiscard]] bool read(unsigned n, std::uint32_t& out) noexcept {
        if (remaining() < n) return false;
        out = peek(n);
        pos_ += n;
        return true;
    }
    void consume(std::size_t n) noexcept { pos_ += n; }
    void align_byte() noexcept { pos_ = std::min(bits_, (pos_ + 7) & ~std::size_t{7}); }
    [[nodiscard]] const std::uint8_t* byte_ptr() const noexcept { return data_ + (pos_ >> 3); }

  private:
    const std::uint8_t* data_;
    std::size_t bytes_;
    std::size_t bits_;
    std::size_t pos_ = 0;
};

// The segment's output area: `out` is sized once to the segment's limit (at most 65,535 bytes
// past what it held) and trimmed to what was produced when the segment ends, so tokens write
// through a pointer instead of growing the vector one byte at a time.
class SegmentOutput {
  public:
    SegmentOutput(std::vector<std::uint8_t>& out, std::size_t limit)
        : out_(out), start_(out.size()), limit_(limit) {
        out_.resize(start_ + limit_);
    }
    ~SegmentOutput() { out_.resize(start_ + produced_); }
    SegmentOutput(const SegmentOutput&) = delete;
    SegmentOutput& operator=(const SegmentOutput&) = delete;
    [[nodiscard]] std::size_t produced() const noexcept { return produced_; }
    [[nodiscard]] std::size_t room() const noexcept { return limit_ - produced_; }
    // n more bytes, or nothing when they exceed the limit.
    [[nodiscard]] std::uint8_t* take(std::size_t n) noexcept {
        if (n > room()) return nullptr;
        std::uint8_t* p = out_.data() + start_ + produced_;
        produced_ += n;
        return p;
    }

  private:
    std::vector<std::uint8_t>& out_;
    std::size_t start_;
    std::size_t limit_;
    std::size_t produced_ = 0;
};

}  // namespace

std::string DecompressError::to_string() const {
    switch (kind) {
        case ErrorKind::IOError:
            return "IO error";
        case ErrorKind::InvalidCompressionType:
            return "invalid compression type";
        case ErrorKind::InvalidSegmentedDescriptor:
            return "invalid segmented descriptor";
        case ErrorKind::InvalidDecompressedSize:
            return "decompressed size of segments (" + std::to_string(decompressed_size) +
                   ") does not equal to uncompressed size (" + std::to_string(uncompressed_size) +
                   ")";
        case ErrorKind::TokenBitsNotFound:
            return "token bits not found";
        case ErrorKind::InvalidIntegralConversion:
            return "invalid `" + std::string(value) + "`: out of range integral type conversion";
        case ErrorKind::OutputTooLarge:
            return "decompressed output exceeds " + std::to_string(limit) + " bytes";
    }
    return "unknown";
}

std::string DecompressError::to_string_alternate() const {
    if (kind == ErrorKind::IOError) return to_string() + ", caused by: failed to fill whole buffer";
    return to_string();
}

CircularBuffer::CircularBuffer() : data_(new std::uint8_t[HISTORY_SIZE]()) {}

void CircularBuffer::write(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() >= HISTORY_SIZE) {
        // Only the last HISTORY_SIZE bytes survive; they land where a byte-wise write ends.
        const std::size_t skipped = bytes.size() - HISTORY_SIZE;
        pos_ = (pos_ + skipped) % HISTORY_SIZE;
        bytes = bytes.subspan(skipped);
    }
    const std::size_t first = std::min(bytes.size(), HISTORY_SIZE - pos_);
    copy_bytes(data_.get() + pos_, bytes.data(), first);
    if (first < bytes.size()) copy_bytes(data_.get(), bytes.data() + first, bytes.size() - first);
    pos_ = (pos_ + bytes.size()) % HISTORY_SIZE;
}

void CircularBuffer::read(std::size_t from, std::size_t n, std::uint8_t* dst) const noexcept {
    from %= HISTORY_SIZE;
    const std::size_t first = std::min(n, HISTORY_SIZE - from);
    copy_bytes(dst, data_.get() + from, first);
    if (first < n) copy_bytes(dst + first, data_.get(), n - first);
}

std::expected<std::size_t, DecompressError> decompress_segment(CircularBuffer& history,
                                                               const Segment& segment,
                                                               std::vector<std::uint8_t>& out,
                                                               std::size_t limit) {
    const auto data = segment.data;
    if (data.empty()) return 0;
    if ((segment.flags & Segment::COMPRESSED) == 0) {
        if (data.size() > limit) return std::unexpected(DecompressError::too_large(limit));
        out.insert(out.end(), data.begin(), data.end());
        history.write(data);
        return data.size();
    }

    const std::size_t stream_bytes = data.size() - 1;
    const std::size_t padding = data.back();
    if (padding > stream_bytes * 8) return std::unexpected(DecompressError::io());
    BitReader bits{data.data(), stream_bytes, stream_bytes * 8 - padding};
    const auto& lookup = token_lookup();
    SegmentOutput sink{out, limit};

    while (bits.remaining() > 0) {
        const std::uint8_t index = lookup[bits.peek(LOOKUP_BITS)];
        if (index == NO_TOKEN || TOKENS[index].prefix_len > bits.remaining())
            return std::unexpected(DecompressError::of(ErrorKind::TokenBitsNotFound));
        const Token& tok = TOKENS[index];
        bits.consume(tok.prefix_len);

        if (tok.kind != TokenKind::Match) {
            std::uint32_t byte = tok.base;
            if (tok.kind == TokenKind::Literal8 && !bits.read(8, byte))
                return std::unexpected(DecompressError::io());
            std::uint8_t* dst = sink.take(1);
            if (!dst) return std::unexpected(DecompressError::too_large(limit));
            *dst = static_cast<std::uint8_t>(byte);
            history.write_byte(*dst);
            continue;
        }

        std::uint32_t value = 0;
        if (!bits.read(tok.value_bits, value)) return std::unexpected(DecompressError::io());
        const std::uint64_t distance = std::uint64_t{tok.base} + value;

        if (distance == 0) {
            std::uint32_t count = 0;
            if (!bits.read(RAW_RUN_COUNT_BITS, count))
                return std::unexpected(DecompressError::io());
            bits.align_byte();
            if (bits.remaining() / 8 < count) return std::unexpected(DecompressError::io());
            std::uint8_t* dst = sink.take(count);
            if (!dst) return std::unexpected(DecompressError::too_large(limit));
            std::memcpy(dst, bits.byte_ptr(), count);
            bits.consume(std::size_t{count} * 8);
            history.write({dst, count});
            continue;
        }

        // Length: c one bits, a zero; c = 0 means 3, else 2^(c+1) plus the next c + 1 bits.
        std::size_t ones = 0;
        for (;;) {
            // Up to 32 prefix bits at a time; past the stream's end the peek sees zeros, so
            // the count is checked against what remains.
            const std::size_t left = bits.remaining();
            const unsigned run = static_cast<unsigned>(std::countl_one(bits.peek(32)));
            if (run >= left) return std::unexpected(DecompressError::io());
            ones += run;
            if (run < 32) {
                bits.consume(run + 1);
                break;
            }
            bits.consume(32);
        }
        std::uint64_t length = 3;
        if (ones > 0) {
            const std::size_t n = ones + 1;
            if (n >= 64)
                return std::unexpected(DecompressError::conversion("length of the token size"));
            // A length this large cannot fit the budget; stop before reading further.
            if ((std::uint64_t{1} << n) > sink.room())
                return std::unexpected(DecompressError::too_large(limit));
            std::uint32_t v = 0;
            if (!bits.read(static_cast<unsigned>(n), v))
                return std::unexpected(DecompressError::io());
            length = (std::uint64_t{1} << n) + v;
        }
        std::uint8_t* p =
            length > sink.room() ? nullptr : sink.take(static_cast<std::size_t>(length));
        if (!p) return std::unexpected(DecompressError::too_large(limit));
        const std::size_t len = static_cast<std::size_t>(length);
        const std::uint64_t from =
            (std::uint64_t{HISTORY_SIZE} + history.position() - distance) % HISTORY_SIZE;
        const std::size_t window =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, distance));
        history.read(static_cast<std::size_t>(from), window, p);
        // Repeat the window; each copy doubles what is there and keeps the copied length a
        // multiple of the window, which is what a byte-by-byte copy would give.
        for (std::size_t done = window; done < len;) {
            const std::size_t n = std::min(done, len - done);
            copy_bytes(p + done, p, n);
            done += n;
        }
        history.write({p, len});
    }
    return sink.produced();
}

std::expected<std::size_t, DecompressError> decompress(Decompressor& d,
                                                       std::span<const std::uint8_t> message,
                                                       std::vector<std::uint8_t>& out) {
    return d.decompress(message, out);
}

std::expected<std::size_t, DecompressError> Decompressor::decompress(
    std::span<const std::uint8_t> message, std::vector<std::uint8_t>& out) {
    if (message.empty()) return std::unexpected(DecompressError::io());
    const std::uint8_t descriptor = message[0];
    auto header_ok = [](std::uint8_t header) { return (header & 0x0F) == COMPRESSION_RDP8; };

    if (descriptor == DESCRIPTOR_SINGLE) {
        if (message.size() < 2) return std::unexpected(DecompressError::io());
        const std::uint8_t header = message[1];
        if (!header_ok(header))
            return std::unexpected(DecompressError::of(ErrorKind::InvalidCompressionType));
        return decompress_segment(
            history_, {message.subspan(2), static_cast<std::uint8_t>(header >> 4)}, out);
    }
    if (descriptor != DESCRIPTOR_MULTIPART)
        return std::unexpected(DecompressError::of(ErrorKind::InvalidSegmentedDescriptor));
    if (message.size() < MULTIPART_HEADER) return std::unexpected(DecompressError::io());
    const std::size_t count = message[1] | std::size_t{message[2]} << 8;
    const std::size_t declared = message[3] | std::size_t{message[4]} << 8 |
                                 std::size_t{message[5]} << 16 | std::size_t{message[6]} << 24;
    if (declared > MAX_MESSAGE_OUTPUT)
        return std::unexpected(DecompressError::too_large(MAX_MESSAGE_OUTPUT));

    // Parse every segment before decompressing any, so a malformed envelope changes nothing.
    std::vector<Segment> segments;
    segments.reserve(std::min(count, (message.size() - MULTIPART_HEADER) / 5));
    std::size_t at = MULTIPART_HEADER;
    for (std::size_t i = 0; i < count; ++i) {
        if (message.size() - at < 4) return std::unexpected(DecompressError::io());
        const std::size_t size = message[at] | std::size_t{message[at + 1]} << 8 |
                                 std::size_t{message[at + 2]} << 16 |
                                 std::size_t{message[at + 3]} << 24;
        at += 4;
        if (size == 0 || size > message.size() - at) return std::unexpected(DecompressError::io());
        const std::uint8_t header = message[at];
        if (!header_ok(header))
            return std::unexpected(DecompressError::of(ErrorKind::InvalidCompressionType));
        segments.push_back(
            {message.subspan(at + 1, size - 1), static_cast<std::uint8_t>(header >> 4)});
        at += size;
    }

    std::size_t total = 0;
    for (const auto& segment : segments) {
        const std::size_t budget =
            std::min(MAX_SEGMENT_OUTPUT, declared - std::min(declared, total));
        auto n = decompress_segment(history_, segment, out, budget);
        if (!n) {
            // Past the declared size is a size mismatch, whatever the segment's own limit.
            if (n.error().kind == ErrorKind::OutputTooLarge && budget < MAX_SEGMENT_OUTPUT)
                return std::unexpected(DecompressError::too_large(declared));
            return std::unexpected(n.error());
        }
        total += *n;
    }
    if (total != declared) return std::unexpected(DecompressError::invalid_size(total, declared));
    return total;
}

}  // namespace tessel::graphics::zgfx
