/*
 * Turns ring samples into the device's sample format and pads the buffer with silence when the
 * ring runs short. Float output is popped straight into the device's buffer; integer output goes
 * through take(), which pops into the scratch buffer, zeroes what the ring could not supply and
 * returns how many samples to convert.
 */
#include "rdp/rdpsnd/output_fill.hpp"

#include <algorithm>
#include <cmath>

namespace tolvarin::rdp::rdpsnd {

std::int16_t to_i16(float s) noexcept {
    // 0.5 gives 16384. Full scale gives 32768, one more than the type holds, hence the second
    // clamp before the cast.
    const float v = std::trunc(std::clamp(s, -1.0f, 1.0f) * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

std::uint8_t to_u8(float s) noexcept {
    // The offset is added before truncating, so -0.001 becomes 127.872 and then 127.
    const float v = std::trunc(std::clamp(s, -1.0f, 1.0f) * 128.0f + 128.0f);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

void fill_f32(SampleRing& ring, std::span<float> out) noexcept {
    const std::size_t got = ring.pop(out);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0.0f);
}

IntegerFill::IntegerFill(std::uint32_t device_rate, std::uint16_t device_channels)
    : length_(
          std::max<std::size_t>(1, 2 * static_cast<std::size_t>(device_rate) * device_channels)) {
    scratch_ = std::make_unique<float[]>(length_);  // zero-filled
}

std::size_t IntegerFill::take(SampleRing& ring, std::size_t wanted) noexcept {
    const std::size_t n = std::min(wanted, length_);
    const std::size_t got = ring.pop({scratch_.get(), n});
    std::fill(scratch_.get() + got, scratch_.get() + n, 0.0f);
    return n;
}

void IntegerFill::fill(SampleRing& ring, std::span<std::int16_t> out) noexcept {
    const std::size_t n = take(ring, out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = to_i16(scratch_[i]);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
}

void IntegerFill::fill(SampleRing& ring, std::span<std::uint8_t> out) noexcept {
    const std::size_t n = take(ring, out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = to_u8(scratch_[i]);
    // Unsigned 8-bit silence is the midpoint, 128, not 0.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::uint8_t{128});
}

}  // namespace tolvarin::rdp::rdpsnd
