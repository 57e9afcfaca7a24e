// XCRUSH decompression: the level-2 MPPC stage, then the level-1 match list over the
// 2,000,000-byte history. Every position and length is checked before a byte is copied.
#include "tessel/bulk/xcrush.hpp"

#include <cstring>

namespace tessel::bulk {
namespace {

BulkError invalid(std::string_view text) {
    return BulkError::invalid_compressed_data(text);
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

XcrushContext::XcrushContext() : history_(new std::uint8_t[HISTORY_SIZE]()) {}

std::expected<Bytes, BulkError> XcrushContext::decompress(Bytes payload, std::uint8_t flags) {
    if (payload.size() < 2)
        return std::unexpected(invalid("XCRUSH: input too short for L1/L2 flags"));
    const std::uint8_t l1_flags = payload[0];
    const std::uint8_t l2_flags = payload[1];
    Bytes data = payload.subspan(2);

    if (flags & PACKET_FLUSHED) {
        std::memset(history_.get(), 0, HISTORY_SIZE);
        offset_ = 0;
    }
    if (l2_flags & PACKET_COMPRESSED) {
        auto level2 = level2_.decompress(data, l2_flags);
        if (!level2) return std::unexpected(std::move(level2).error());
        if (level2->empty()) return std::unexpected(invalid("XCRUSH L1: empty input"));
        data = *level2;
    }
    return decompress_l1(data, l1_flags);
}

std::expected<Bytes, BulkError> XcrushContext::decompress_l1(Bytes input, std::uint8_t l1_flags) {
    if (input.empty()) return std::unexpected(invalid("XCRUSH L1: empty input"));
    if (l1_flags & L1_PACKET_AT_FRONT) offset_ = 0;

    std::uint8_t* const h = history_.get();
    const std::size_t start = offset_;
    std::size_t pos = offset_;
    const auto fail = [&](std::string_view text) -> std::expected<Bytes, BulkError> {
        offset_ = pos;
        return std::unexpected(invalid(text));
    };

    Bytes literals = input;
    if (!(l1_flags & L1_NO_COMPRESSION)) {
        if (!(l1_flags & L1_COMPRESSED)) {
            return fail("XCRUSH L1: neither compressed nor uncompressed");
        }
        if (input.size() < 2) return fail("XCRUSH L1: too short for match count");
        const std::size_t count = le16(input.data());
        if (input.size() < 2 + 8 * count) return fail("XCRUSH L1: match details exceed input");
        literals = input.subspan(2 + 8 * count);

        std::size_t prev_end = 0;
        for (std::size_t m = 0; m < count; ++m) {
            const std::uint8_t* rec = input.data() + 2 + 8 * m;
            const std::size_t length = le16(rec);
            const std::size_t out_offset = le16(rec + 2);
            const std::size_t hist_offset = le32(rec + 4);
            if (out_offset < prev_end) return fail("XCRUSH L1: match output offset out of order");
            if (length > HISTORY_SIZE) {
                return fail("XCRUSH L1: match length exceeds history buffer");
            }
            if (hist_offset > HISTORY_SIZE) {
                return fail("XCRUSH L1: match history offset exceeds history buffer");
            }
            const std::size_t gap = out_offset - prev_end;
            if (gap > HISTORY_SIZE) return fail("XCRUSH L1: literal gap exceeds history buffer");
            if (gap > 0) {
                if (literals.size() < gap || pos + gap >= HISTORY_SIZE) {
                    return fail("XCRUSH L1: literal copy out of bounds");
                }
                std::memcpy(h + pos, literals.data(), gap);
                pos += gap;
                literals = literals.subspan(gap);
            }
            if (pos + length >= HISTORY_SIZE || hist_offset + length >= HISTORY_SIZE) {
                return fail("XCRUSH L1: match copy out of bounds");
            }
            if (hist_offset + length <= pos || hist_offset >= pos + length) {
                std::memmove(h + pos, h + hist_offset, length);
                pos += length;
            } else {
                for (std::size_t n = 0; n < length; ++n) h[pos++] = h[hist_offset + n];
            }
            prev_end = out_offset + length;
        }
    }

    if (!literals.empty()) {
        if (pos + literals.size() >= HISTORY_SIZE) {
            return fail("XCRUSH L1: trailing literal copy out of bounds");
        }
        std::memcpy(h + pos, literals.data(), literals.size());
        pos += literals.size();
    }
    offset_ = pos;
    return Bytes{h + start, pos - start};
}

}  // namespace tessel::bulk
