// MPPC decompression: an MSB-first bit stream of literals and (copy offset, length of match)
// pairs over a history of 8 KB (level 0) or 64 KB (level 1).
#include "tessel/bulk/mppc.hpp"

#include <cstring>

namespace tessel::bulk {
namespace {

// MSB-first reader; bits past the end of the payload read as 0.
class BitReader {
  public:
    explicit BitReader(Bytes data) : data_(data), total_(data.size() * 8) {}

    [[nodiscard]] std::size_t unread() const noexcept { return pos_ < total_ ? total_ - pos_ : 0; }

    std::uint32_t bits(unsigned n) noexcept {  // n <= 16
        std::uint32_t v = 0;
        const std::size_t byte = pos_ >> 3;
        // Three bytes cover any 16 bits at any bit position.
        for (std::size_t i = 0; i < 3; ++i) {
            v <<= 8;
            if (byte + i < data_.size()) v |= data_[byte + i];
        }
        const unsigned shift = 24 - static_cast<unsigned>(pos_ & 7) - n;
        pos_ += n;
        return (v >> shift) & ((1u << n) - 1);
    }
    std::uint32_t bit() noexcept { return bits(1); }

  private:
    Bytes data_;
    std::size_t total_;
    std::size_t pos_ = 0;
};

}  // namespace

MppcContext::MppcContext(int level) : history_(new std::uint8_t[HISTORY_CAPACITY]()) {
    set_level(level);
}

void MppcContext::set_level(int level) noexcept {
    level_ = level == 0 ? 0 : 1;
    size_ = level_ == 0 ? 8'192 : 65'536;
    mask_ = size_ - 1;
}

std::expected<Bytes, BulkError> MppcContext::decompress(Bytes payload, std::uint8_t flags) {
    if (flags & PACKET_AT_FRONT) offset_ = 0;
    if (flags & PACKET_FLUSHED) {
        offset_ = 0;
        std::memset(history_.get(), 0, size_);
    }
    if (!(flags & PACKET_COMPRESSED)) return payload;

    std::uint8_t* const h = history_.get();
    const std::size_t start = offset_;
    std::size_t pos = offset_;
    BitReader in{payload};
    const unsigned max_ones = level_ == 0 ? 11 : 14;

    while (in.unread() >= 8) {
        if (pos >= size_) {
            offset_ = pos;
            return std::unexpected(BulkError::history_buffer_overflow());
        }
        std::size_t copy_offset = 0;
        if (in.bit() == 0) {
            h[pos++] = static_cast<std::uint8_t>(in.bits(7));
            continue;
        }
        if (in.bit() == 0) {
            h[pos++] = static_cast<std::uint8_t>(0x80 | in.bits(7));
            continue;
        }
        // Prefix "11" so far: a copy offset.
        if (level_ == 1) {
            if (in.bit() == 0) {
                copy_offset = in.bits(16) + 2368;
            } else if (in.bit() == 0) {
                copy_offset = in.bits(11) + 320;
            } else if (in.bit() == 0) {
                copy_offset = in.bits(8) + 64;
            } else {
                copy_offset = in.bits(6);
            }
        } else {
            if (in.bit() == 0) {
                copy_offset = in.bits(13) + 320;
            } else if (in.bit() == 0) {
                copy_offset = in.bits(8) + 64;
            } else {
                copy_offset = in.bits(6);
            }
        }

        std::size_t length = 3;
        if (in.bit() == 1) {
            unsigned ones = 1;
            while (in.bit() == 1) {
                if (++ones > max_ones) {
                    offset_ = pos;
                    return std::unexpected(
                        BulkError::invalid_compressed_data("invalid LengthOfMatch encoding"));
                }
            }
            length = (std::size_t{1} << (ones + 1)) + in.bits(ones + 1);
        }

        if (pos + length > size_) {
            offset_ = pos;
            return std::unexpected(BulkError::history_buffer_overflow());
        }
        std::size_t src = (pos - copy_offset) & mask_;
        if (src + length <= pos || src >= pos + length) {
            // No overlap and no wrap inside the run: one block copy gives the same bytes.
            if (src + length <= size_) {
                std::memmove(h + pos, h + src, length);
                pos += length;
                continue;
            }
        }
        for (std::size_t i = 0; i < length; ++i) {
            h[pos++] = h[src];
            src = (src + 1) & mask_;
        }
    }
    offset_ = pos;
    return Bytes{h + start, pos - start};
}

}  // namespace tessel::bulk
