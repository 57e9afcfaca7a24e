// The device output callbacks of a stream: each fills the buffer the device hands it from the
// sample ring and plays silence for whatever the ring does not hold. They run on the
// audio-output thread, and neither allocate nor block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rdp/rdpsnd/sample_ring.hpp"

namespace tolvarin::rdp::rdpsnd {

// Float sample to device sample: clamped to [-1, 1], scaled, truncated toward zero and
// saturated: 1.0 gives 32767 and 255, -1.0 gives -32768 and 0, 0.0 gives 0 and 128.
[[nodiscard]] std::int16_t to_i16(float s) noexcept;
[[nodiscard]] std::uint8_t to_u8(float s) noexcept;

// A float device: straight from the ring, 0.0 for the rest.
void fill_f32(SampleRing& ring, std::span<float> out) noexcept;

// 16-bit and 8-bit devices go through a float scratch buffer made once per stream, two seconds
// long (max(1, 2 x rate x channels) samples); past its length the device gets silence.
class IntegerFill {
  public:
    IntegerFill(std::uint32_t device_rate, std::uint16_t device_channels);
    void fill(SampleRing& ring, std::span<std::int16_t> out) noexcept;
    void fill(SampleRing& ring, std::span<std::uint8_t> out) noexcept;

  private:
    std::size_t take(SampleRing& ring, std::size_t wanted) noexcept;
    std::unique_ptr<float[]> scratch_;
    std::size_t length_;
};

}  // namespace tolvarin::rdp::rdpsnd
