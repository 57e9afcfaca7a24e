#include "rdp/rdpsnd/converter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tolvarin::rdp::rdpsnd {

namespace {

template <int M, int D>
void resample_frames(const std::vector<float>& x, std::size_t& t, std::uint64_t& phase,
                     std::uint64_t rate_in, std::uint64_t rate_out, std::vector<float>& out) {
    const std::size_t n = x.size();
    const double inv_out = 1.0 / static_cast<double>(rate_out);
    while (n >= t + 2 * M) {
        const float frac = static_cast<float>(static_cast<double>(phase) * inv_out);
        const float y0 = x[t] + (x[t + M] - x[t]) * frac;
        if constexpr (M == 1) {
            out.push_back(y0);
            if constexpr (D == 2) out.push_back(y0);
        } else {
            const float y1 = x[t + 1] + (x[t + M + 1] - x[t + 1]) * frac;
            if constexpr (D == 1) {
                out.push_back((y0 + y1) * 0.5f);
            } else {
                out.push_back(y0);
                out.push_back(y1);
            }
        }
        phase = phase > std::numeric_limits<std::uint64_t>::max() - rate_in
                    ? std::numeric_limits<std::uint64_t>::max()
                    : phase + rate_in;
        while (phase >= rate_out) {
            phase -= rate_out;
            t += M;
        }
    }
}

}  // namespace

Converter::Converter(const ConverterFormat& format)
    : format_(format),
      frame_bytes_(std::max<std::size_t>(
          static_cast<std::size_t>(format.server_bits / 8) * format.server_channels, 1)) {}

std::span<const float> Converter::convert(std::span<const std::uint8_t> block) {
    if (carry_len_ > 0) {
        const std::size_t need = frame_bytes_ - carry_len_;
        if (block.size() < need) {
            std::memcpy(carry_ + carry_len_, block.data(), block.size());
            carry_len_ += block.size();
            block = {};
        } else {
            std::memcpy(carry_ + carry_len_, block.data(), need);
            decode_frames({carry_, frame_bytes_});
            carry_len_ = 0;
            block = block.subspan(need);
        }
    }
    const std::size_t whole = block.size() - block.size() % frame_bytes_;
    decode_frames(block.first(whole));
    const std::size_t rest = block.size() - whole;
    if (rest > 0) {
        std::memcpy(carry_, block.data() + whole, rest);
        carry_len_ = rest;
    }
    resample();
    compact();
    return output_;
}

void Converter::decode_frames(std::span<const std::uint8_t> bytes) {
    if (format_.server_bits == 8) {
        const std::size_t base = input_.size();
        input_.resize(base + bytes.size());
        float* out = input_.data() + base;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            out[i] = (static_cast<float>(bytes[i]) - 128.0f) * (1.0f / 128.0f);
        }
        return;
    }
    const std::size_t count = bytes.size() / 2;
    const std::size_t base = input_.size();
    input_.resize(base + count);
    float* out = input_.data() + base;
    const std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < count; ++i) {
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                                 (static_cast<std::uint16_t>(p[2 * i + 1]) << 8));
        out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
}

void Converter::resample() {
    output_.clear();
    const std::uint64_t r = format_.server_rate;
    const std::uint64_t w = std::max<std::uint32_t>(format_.device_rate, 1);
    const bool mono_in = format_.server_channels == 1;
    const bool mono_out = format_.device_channels == 1;
    // Room for every frame this block can make, so the loop never reallocates.
    const std::size_t frames_in = input_.size() / (mono_in ? 1 : 2);
    output_.reserve(static_cast<std::size_t>(
        (static_cast<double>(frames_in) * static_cast<double>(w) / std::max<double>(1.0, r) + 2) *
        (mono_out ? 1 : 2)));
    if (mono_in && mono_out) resample_frames<1, 1>(input_, t_, phase_, r, w, output_);
    if (mono_in && !mono_out) resample_frames<1, 2>(input_, t_, phase_, r, w, output_);
    if (!mono_in && mono_out) resample_frames<2, 1>(input_, t_, phase_, r, w, output_);
    if (!mono_in && !mono_out) resample_frames<2, 2>(input_, t_, phase_, r, w, output_);
}

void Converter::compact() {
    const std::size_t c = std::min(t_, input_.size());
    const std::size_t rest = input_.size() - c;
    if (c >= std::max<std::size_t>(rest, 1)) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(c));
        t_ -= c;
    }
}

}  // namespace tolvarin::rdp::rdpsnd
