// The converter of one stream: the server's PCM bytes (8-bit unsigned or 16-bit signed
// little-endian, mono or stereo) into float samples at the device's rate and channel count,
// by linear interpolation whose phase runs on across blocks.
//
// Blocks may split frames anywhere: the bytes of an incomplete frame wait (at most 3) for the
// next block. An output frame is made once both input frames it lies between have arrived.
// Output frame k interpolates input frames floor(k * R / W) and the next with the fraction
// (k * R mod W) / W (R the server's rate, W the device's).
//
// Threads: used by one thread (the stream's converter thread, or a test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvarin::rdp::rdpsnd {

struct ConverterFormat {
    std::uint16_t server_channels = 2;  // 1 or 2
    std::uint16_t server_bits = 16;     // 8 or 16
    std::uint32_t server_rate = 22050;
    std::uint32_t device_rate = 48000;
    std::uint16_t device_channels = 2;  // 1 or 2
};

class Converter {
  public:
    explicit Converter(const ConverterFormat& format);

    // Converts one block; the returned samples (interleaved at the device's channel count)
    // stay valid until the next call.
    [[nodiscard]] std::span<const float> convert(std::span<const std::uint8_t> block);

  private:
    void decode_frames(std::span<const std::uint8_t> bytes);
    void resample();
    void compact();

    ConverterFormat format_;
    std::size_t frame_bytes_;
    std::uint8_t carry_[4] = {};
    std::size_t carry_len_ = 0;
    std::vector<float> input_;
    std::size_t t_ = 0;        // first sample of the current input frame in input_
    std::uint64_t phase_ = 0;  // F: the output position's remainder, in units of 1 / W frame
    std::vector<float> output_;
};

}  // namespace tolvarin::rdp::rdpsnd
