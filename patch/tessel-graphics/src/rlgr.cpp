// RLGR decoding: adaptive run-length / Golomb-Rice coding over an MSB-first bit stream. The
// adaptation parameters are clamped to 0..80 so k and kr stay at most 10.
#include "tessel/graphics/rlgr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessel::graphics {

std::string RfxDecodeError::to_string() const {
    switch (kind_) {
        case Kind::Io:
            return "IO error";
        case Kind::Yuv:
            return "YUV error";
        case Kind::EmptyTile:
            return "the input tile is empty";
        case Kind::InvalidIntegralConversion:
            return "invalid `" + std::string{expression_} +
                   "`: out of range integral type conversion";
    }
    return "RemoteFX error";
}

namespace rlgr {
namespace {

class Bits {
  public:
    explicit Bits(std::span<const std::uint8_t> d) : d_(d), total_(d.size() * 8) {}
    [[nodiscard]] std::size_t left() const noexcept { return total_ - pos_; }
    std::uint32_t bit() noexcept {
        const std::uint32_t b = (d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
        ++pos_;
        return b;
    }
    // n <= 64, n <= left().
    std::uint64_t read(std::size_t n) noexcept {
        if (n == 0) return 0;
        if (n <= 32) {
            const std::uint64_t v = peek32() >> (32 - n);
            pos_ += n;
            return v;
        }
        std::uint64_t v = 0;
        while (n > 0) {
            const std::size_t take = std::min<std::size_t>(n, 32);
            v = (v << take) | (peek32() >> (32 - take));
            pos_ += take;
            n -= take;
        }
        return v;
    }
    // Counts `value` bits up to the next other bit, which is consumed; false when the stream
    // ends first.
    bool count_until_not(std::uint32_t value, std::uint64_t& count) noexcept {
        count = 0;
        while (pos_ < total_) {
            std::uint32_t w = peek32();
            if (value) w = ~w;
            // Bits past the end read as 0 (or 1 when counting ones): limit to what is left.
            const std::size_t avail = std::min<std::size_t>(32, total_ - pos_);
            const std::size_t run = w == 0 ? 32 : static_cast<std::size_t>(std::countl_zero(w));
            if (run < avail) {
                count += run;
                pos_ += run + 1;
                return true;
            }
            count += avail;
            pos_ += avail;
        }
        return false;
    }

  private:
    // The 32 bits from the position, MSB first; bits past the end are 0.
    [[nodiscard]] std::uint32_t peek32() const noexcept {
        const std::size_t byte = pos_ >> 3;
        if (byte + 8 <= d_.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, d_.data() + byte, 8);
            if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
            return static_cast<std::uint32_t>((w << (pos_ & 7)) >> 32);
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            v = (v << 8) | (byte + i < d_.size() ? d_[byte + i] : 0u);
        }
        return static_cast<std::uint32_t>(v >> (8 - (pos_ & 7)));
    }

    std::span<const std::uint8_t> d_;
    std::size_t total_;
    std::size_t pos_ = 0;
};

void adjust(int& param, int delta, int& derived) {
    param = std::clamp(param + delta, 0, 80);
    derived = param >> 3;
}

// Golomb-Rice code with kr; false when the stream stops inside it.
bool golomb_rice(Bits& in, int& kr, int& krp, std::uint64_t& code) {
    std::uint64_t vk = 0;
    if (!in.count_until_not(1, vk)) return false;
    if (in.left() < static_cast<std::size_t>(kr)) return false;
    const std::uint64_t rem = in.read(static_cast<std::size_t>(kr));
    code = (vk << kr) + rem;
    if (vk == 0) {
        adjust(krp, -2, kr);
    } else if (vk > 1) {
        adjust(krp, static_cast<int>(std::min<std::uint64_t>(vk, 1000)), kr);
    }
    return true;
}

std::expected<std::int16_t, RfxDecodeError> sample(std::uint64_t v, std::string_view even_text,
                                                   std::string_view odd_text) {
    if (v % 2 == 0) {
        if (v > 65'534)
            return std::unexpected(RfxDecodeError::invalid_integral_conversion(even_text));
        return static_cast<std::int16_t>(v >> 1);
    }
    if (v + 1 > 65'534)
        return std::unexpected(RfxDecodeError::invalid_integral_conversion(odd_text));
    return static_cast<std::int16_t>(-static_cast<std::int32_t>((v + 1) >> 1));
}

}  // namespace

std::expected<void, RfxDecodeError> decode(std::uint16_t mode, std::span<const std::uint8_t> input,
                                           std::span<std::int16_t> output) {
    if (input.empty()) return std::unexpected(RfxDecodeError::empty_tile());
    if (output.empty()) return {};
    Bits in{input};
    int k = 1, kp = 8, kr = 1, krp = 8;
    std::size_t out = 0;
    const std::size_t n = output.size();
    const bool rlgr1 = mode == RLGR1;

    while (in.left() > 0 && out < n) {
        if (k != 0) {
            // Each zero adds 1 << k and then raises kp by 4; once kp sits at 80, k stays 10.
            std::uint64_t zero_bits = 0;
            if (!in.count_until_not(0, zero_bits)) break;
            std::uint64_t run = 0;
            for (; zero_bits > 0 && kp < 80; --zero_bits) {
                run += std::uint64_t{1} << k;
                adjust(kp, 4, k);
            }
            run += zero_bits << k;
            if (in.left() < static_cast<std::size_t>(k)) break;
            run += in.read(static_cast<std::size_t>(k));
            if (in.left() < 1) break;
            const bool negative = in.bit() == 1;
            std::uint64_t code = 0;
            if (!golomb_rice(in, kr, krp, code)) break;
            adjust(kp, -6, k);
            const std::uint64_t magnitude = code + 1;
            if (magnitude > 32'767) {
                return std::unexpected(
                    RfxDecodeError::invalid_integral_conversion("code remainder + 1"));
            }
            const std::size_t zeros =
                static_cast<std::size_t>(std::min<std::uint64_t>(run, n - out));
            std::fill_n(output.begin() + static_cast<std::ptrdiff_t>(out), zeros, std::int16_t{0});
            out += zeros;
            if (out == n) return {};
            const auto m = static_cast<std::int16_t>(magnitude);
            output[out++] = negative ? static_cast<std::int16_t>(-m) : m;
            continue;
        }

        std::uint64_t code = 0;
        if (!golomb_rice(in, kr, krp, code)) break;
        if (rlgr1) {
            if (code == 0) {
                output[out++] = 0;
                adjust(kp, 3, k);
            } else {
                adjust(kp, -3, k);
                auto s = sample(code, "code remainder >> 1", "(code remainder + 1) >> 1");
                if (!s) return std::unexpected(s.error());
                output[out++] = *s;
            }
            continue;
        }
        std::uint64_t val1 = 0, val2 = 0;
        if (code != 0) {
            const auto bits = static_cast<std::size_t>(std::bit_width(code));
            if (in.left() < bits) break;
            val1 = in.read(bits);
            val2 = code - val1;  // may wrap when val1 > code; the bound check below refuses it
        }
        if (val1 != 0 && val2 != 0) {
            adjust(kp, -6, k);
        } else if (val1 == 0 && val2 == 0) {
            adjust(kp, 6, k);
        }
        auto s1 = sample(val1, "val >> 1", "(val + 1) >> 1");
        if (!s1) return std::unexpected(s1.error());
        output[out++] = *s1;
        auto s2 = sample(val2, "val >> 1", "(val + 1) >> 1");
        if (!s2) return std::unexpected(s2.error());
        if (out == n) return {};
        output[out++] = *s2;
    }
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(out), output.end(), std::int16_t{0});
    return {};
}

}  // namespace rlgr
}  // namespace tessel::graphics
