// NCRUSH decompression: canonical Huffman codes read LSB-first, decoded through direct
// look-up tables built from the code lengths at creation.
#include "tessel/bulk/ncrush.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace tessel::bulk {

namespace ncrush_tables {
// clang-format off
const std::array<std::uint8_t, LEC_SYMBOLS> HUFF_LENGTH_LEC = {
    6, 6, 6, 7, 7, 7, 7, 7,   7, 7, 7, 8, 8, 8, 8, 8,          // 0
    8, 8, 9, 8, 9, 9, 9, 9,   8, 8, 9, 9, 9, 9, 9, 9,          // 16
    8, 9, 9, 10, 9, 9, 9, 9,  9, 9, 9, 10, 9, 10, 10, 10,      // 32
    9, 9, 10, 9, 10, 9, 10, 9,  9, 9, 10, 10, 9, 10, 9, 9,     // 48
    8, 9, 9, 9, 9, 10, 10, 10,  9, 9, 10, 10, 10, 10, 10, 10,  // 64
    9, 9, 10, 10, 10, 10, 10, 10,  10, 9, 10, 10, 10, 10, 10, 10,  // 80
    8, 10, 10, 10, 10, 10, 10, 10,  10, 10, 10, 10, 10, 10, 10, 10,  // 96
    9, 10, 10, 10, 10, 10, 10, 10,  9, 10, 10, 10, 10, 10, 10, 9,    // 112
    7, 9, 9, 10, 9, 10, 10, 10,  9, 10, 10, 10, 10, 10, 10, 10,      // 128
    9, 10, 10, 10, 10, 10, 10, 10,  10, 10, 10, 10, 10, 10, 10, 10,  // 144
    10, 10, 10, 10, 10, 10, 10, 10,  10, 10, 10, 13, 10, 10, 10, 10, // 160
    10, 10, 11, 10, 10, 10, 10, 10,  10, 10, 10, 10, 10, 10, 10, 10, // 176
    9, 10, 10, 10, 10, 10, 9, 10,  10, 10, 10, 10, 9, 10, 10, 10,    // 192
    9, 10, 10, 10, 10, 10, 10, 10,  10, 10, 10, 10, 10, 10, 10, 10,  // 208
    9, 10, 10, 10, 10, 10, 10, 10,  10, 10, 10, 10, 10, 10, 9, 10,   // 224
    8, 9, 9, 10, 9, 10, 10, 10,  9, 10, 10, 10, 9, 9, 8, 7,          // 240
    13, 13, 7, 7, 10, 7, 7, 6,  6, 6, 6, 5, 6, 6, 6, 5,              // 256
    6, 5, 6, 6, 6, 6, 6, 6,  6, 6, 6, 6, 6, 6, 6, 6,                 // 272
    8, 5, 6, 7, 7, 13,                                               // 288
};
const std::array<std::uint8_t, LOM_SYMBOLS> HUFF_LENGTH_LOM = {
    4, 2, 3, 4, 3, 4, 4, 5,  4, 5, 5, 6, 6, 7, 7, 8,
    7, 8, 8, 9, 9, 8, 9, 9,  9, 9, 9, 9, 9, 9, 9, 9,
};
const std::array<std::uint32_t, 32> COPY_OFFSET_BASE = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153,
};
const std::array<std::uint8_t, 32> COPY_OFFSET_BITS = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
};
const std::array<std::uint16_t, 30> LOM_BASE = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 22, 26, 30,
    34, 42, 50, 58, 66, 82, 98, 114, 130, 194, 258, 514, 2, 2,
};
const std::array<std::uint8_t, 30> LOM_BITS = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 6, 6, 8, 8, 14, 14,
};
// clang-format on
}  // namespace ncrush_tables

namespace {

using namespace ncrush_tables;

// Fills a direct decoding table of 2^bits entries (symbol | length << 12) from canonical
// code lengths. False when the lengths do not form a complete prefix code.
template <std::size_t N, std::size_t M>
bool build_table(const std::array<std::uint8_t, N>& lengths, unsigned bits,
                 std::array<std::uint16_t, M>& table) {
    std::array<std::uint16_t, N> order{};
    std::iota(order.begin(), order.end(), std::uint16_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return lengths[a] < lengths[b]; });
    std::fill(table.begin(), table.end(), std::uint16_t{0xFFFF});
    std::uint32_t code = 0;
    unsigned len = lengths[order[0]];
    for (std::uint16_t sym : order) {
        const unsigned l = lengths[sym];
        if (l == 0 || l > bits) return false;
        code <<= (l - len);
        len = l;
        if (code >= (1u << l)) return false;
        std::uint32_t rev = 0;
        for (unsigned i = 0; i < l; ++i) rev |= ((code >> i) & 1u) << (l - 1 - i);
        for (std::uint32_t idx = rev; idx < (1u << bits); idx += (1u << l)) {
            if (table[idx] != 0xFFFF) return false;
            table[idx] = static_cast<std::uint16_t>(sym | (l << 12));
        }
        ++code;
    }
    return std::none_of(table.begin(), table.end(), [](std::uint16_t e) { return e == 0xFFFF; });
}

// LSB-first reader: a window of at least 16 bits is kept while input lasts.
class LsbReader {
  public:
    explicit LsbReader(Bytes data) : data_(data) {
        window_ = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8) |
                  (std::uint64_t{data[2]} << 16) | (std::uint64_t{data[3]} << 24);
        count_ = 32;
        pos_ = 4;
    }
    [[nodiscard]] std::uint32_t peek(unsigned n) const noexcept {
        return static_cast<std::uint32_t>(window_ & ((std::uint64_t{1} << n) - 1));
    }
    [[nodiscard]] bool consume(unsigned n) noexcept {
        if (n > count_) return false;
        window_ >>= n;
        count_ -= n;
        if (count_ <= 15 && pos_ < data_.size()) {
            window_ |= std::uint64_t{data_[pos_++]} << count_;
            count_ += 8;
            if (pos_ < data_.size()) {
                window_ |= std::uint64_t{data_[pos_++]} << count_;
                count_ += 8;
            }
        }
        return true;
    }
    // Reads n extra bits (n <= 16).
    [[nodiscard]] bool read(unsigned n, std::uint32_t& out) noexcept {
        out = peek(n);
        return consume(n);
    }

  private:
    Bytes data_;
    std::uint64_t window_ = 0;
    unsigned count_ = 0;
    std::size_t pos_ = 0;
};

BulkError invalid(std::string_view text) {
    return BulkError::invalid_compressed_data(text);
}

}  // namespace

std::expected<std::unique_ptr<NcrushContext>, BulkError> NcrushContext::create() {
    std::unique_ptr<NcrushContext> ctx{new NcrushContext()};
    if (!build_table(HUFF_LENGTH_LEC, 13, ctx->lec_table_) ||
        !build_table(HUFF_LENGTH_LOM, 9, ctx->lom_table_)) {
        return std::unexpected(invalid("NCRUSH: generate_tables LOM verification failed"));
    }

    // Length of match 2-4,095: the first index whose range holds the length.
    for (std::size_t length = 2; length < ctx->lom_index_.size(); ++length) {
        std::size_t j = 0;
        while (j < LOM_BASE.size() &&
               !(LOM_BASE[j] <= length && length < LOM_BASE[j] + (std::size_t{1} << LOM_BITS[j]))) {
            ++j;
        }
        if (j >= LOM_BASE.size()) {
            return std::unexpected(invalid("NCRUSH: generate_tables LOM index out of range"));
        }
        ctx->lom_index_[length] = static_cast<std::uint8_t>(j);
    }
    for (std::size_t length = 2; length < ctx->lom_index_.size(); ++length) {
        const auto j = ctx->lom_index_[length];
        if (LOM_BASE[j] + (length - LOM_BASE[j]) != length ||
            length - LOM_BASE[j] >= (std::size_t{1} << LOM_BITS[j])) {
            return std::unexpected(invalid("NCRUSH: generate_tables LOM verification failed"));
        }
    }
    // Copy offsets: each index covers base - 1 up to base - 1 + 2^bits - 1.
    std::size_t next = 0;
    for (std::size_t i = 0; i < COPY_OFFSET_BASE.size(); ++i) {
        const std::size_t first = COPY_OFFSET_BASE[i] - 1;
        const std::size_t count = std::size_t{1} << COPY_OFFSET_BITS[i];
        if (first != next || first + count > HISTORY_SIZE) {
            return std::unexpected(invalid("NCRUSH: generate_tables CopyOffset overflow"));
        }
        std::fill_n(ctx->copy_offset_index_.begin() + static_cast<std::ptrdiff_t>(first), count,
                    static_cast<std::uint8_t>(i));
        next = first + count;
    }
    if (next != HISTORY_SIZE) {
        return std::unexpected(invalid("NCRUSH: generate_tables CopyOffset overflow"));
    }
    return ctx;
}

std::expected<Bytes, BulkError> NcrushContext::decompress(Bytes payload, std::uint8_t flags) {
    if (end_offset_ != HISTORY_SIZE - 1) {
        return std::unexpected(invalid("NCRUSH: invalid history end offset"));
    }
    std::uint8_t* const h = history_.data();
    if (flags & PACKET_AT_FRONT) {
        if (offset_ < 32'769) {
            return std::unexpected(invalid("NCRUSH: history offset too small for AT_FRONT"));
        }
        std::memmove(h, h + offset_ - 32'768, 32'768);
        offset_ = 32'768;
        std::memset(h + 32'768, 0, 32'768);
    }
    if (flags & PACKET_FLUSHED) {
        offset_ = 0;
        history_.fill(0);
        offset_cache_.fill(0);
    }
    if (!(flags & PACKET_COMPRESSED)) return payload;
    if (payload.size() < 4) {
        return std::unexpected(invalid("NCRUSH: compressed input too short (< 4 bytes)"));
    }

    const std::size_t start = offset_;
    std::size_t pos = offset_;
    LsbReader in{payload};
    const auto fail = [&](BulkError e) -> std::expected<Bytes, BulkError> {
        offset_ = pos;
        return std::unexpected(std::move(e));
    };

    for (;;) {
        const std::uint16_t lec = lec_table_[in.peek(13)];
        const unsigned symbol = lec & 0x0FFF;
        if (!in.consume(lec >> 12)) return fail(BulkError::unexpected_end_of_input());

        if (symbol < 256) {
            if (pos > 65'534) return fail(BulkError::history_buffer_overflow());
            h[pos++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        if (symbol == 256) break;

        std::uint32_t copy_offset = 0;
        if (symbol < 289) {
            const unsigned i = symbol - 257;
            std::uint32_t extra = 0;
            if (i >= 4 && !in.read(COPY_OFFSET_BITS[i], extra)) {
                return fail(BulkError::unexpected_end_of_input());
            }
            if (COPY_OFFSET_BASE[i] + extra == 0) {
                return fail(invalid("NCRUSH: CopyOffset underflow"));
            }
            copy_offset = COPY_OFFSET_BASE[i] + extra - 1;
            offset_cache_[3] = offset_cache_[2];
            offset_cache_[2] = offset_cache_[1];
            offset_cache_[1] = offset_cache_[0];
            offset_cache_[0] = copy_offset;
        } else {
            const unsigned k = symbol - 289;
            if (k >= 4) return fail(invalid("NCRUSH: offset cache index out of range"));
            copy_offset = offset_cache_[k];
            std::swap(offset_cache_[k], offset_cache_[0]);
        }

        const std::uint16_t lom = lom_table_[in.peek(9)];
        const unsigned j = lom & 0x0FFF;
        if (!in.consume(lom >> 12)) return fail(BulkError::unexpected_end_of_input());
        if (j >= LOM_BASE.size()) return fail(invalid("NCRUSH: LOM lookup out of range"));
        std::uint32_t extra = 0;
        if (j >= 8 && !in.read(LOM_BITS[j], extra)) {
            return fail(BulkError::unexpected_end_of_input());
        }
        const std::size_t length = LOM_BASE[j] + extra;

        if (length < 2) return fail(invalid("NCRUSH: match length < 2"));
        const std::size_t src = (pos + HISTORY_SIZE - copy_offset) % HISTORY_SIZE;
        if (length > 65'535 || src + length >= 65'535 || pos + length >= 65'535) {
            return fail(BulkError::history_buffer_overflow());
        }
        if (src + length <= pos || src >= pos + length) {
            std::memmove(h + pos, h + src, length);
            pos += length;
        } else {
            for (std::size_t n = 0; n < length; ++n) h[pos++] = h[src + n];
        }
    }

    if (fence_ != FENCE) return fail(invalid("NCRUSH: history buffer fence overwritten"));
    offset_ = pos;
    return Bytes{h + start, pos - start};
}

}  // namespace tessel::bulk
