// The metablocks at the start of AVC420 and AVC444 bitmap data (RFX_AVC420_METABLOCK,
// RFX_AVC444_BITMAP_STREAM). The H.264 bytes are views into the bitmap data they were decoded
// from and stay valid as long as it does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/egfx/pdu/common.hpp"

namespace tessel::egfx::pdu {

struct QuantQuality {
    bool progressive = false;
    std::uint8_t quantization_parameter = 0;  // 0..63
    std::uint8_t quality = 0;
    [[nodiscard]] static std::expected<QuantQuality, core::DecodeError> decode(
        core::ReadCursor& src);
    bool operator==(const QuantQuality&) const = default;
};

struct Avc420BitmapStream {
    std::vector<Rect16> rectangles;
    std::vector<QuantQuality> quant_qual_vals;
    core::Bytes data;  // the H.264 bitstream: every byte after the metablock
    // The region count is checked against the bytes left (10 a region) before anything is
    // reserved.
    [[nodiscard]] static std::expected<Avc420BitmapStream, core::DecodeError> decode(
        core::ReadCursor& src);
};

// LC of avc420EncodedBitstreamInfo.
enum class AvcEncoding : std::uint8_t { LumaAndChroma = 0, Luma = 1, Chroma = 2 };

struct Avc444BitmapStream {
    AvcEncoding encoding = AvcEncoding::LumaAndChroma;
    Avc420BitmapStream stream1;
    std::optional<Avc420BitmapStream> stream2;  // LumaAndChroma only
    [[nodiscard]] static std::expected<Avc444BitmapStream, core::DecodeError> decode(
        core::ReadCursor& src);
};

}  // namespace tessel::egfx::pdu
