// ClearCodec (MS-RDPEGFX): text and user-interface bitmaps built from a residual layer, bands
// of cached vertical bars and subcodec regions, with V-bar, short V-bar and glyph caches that
// persist across messages.
//
// Bounds: width and height at most 8,192; a glyph is at most 1,024 pixels (larger bitmaps are
// decoded but never cached, and a glyph hit for a larger area is refused); bands are at most
// 52 rows. The caches therefore stay in the low megabytes whatever the server sends.
//
// Thread safety: one decoder per graphics channel, used from one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/graphics/clearcodec_units.hpp"

namespace tessel::graphics::clearcodec {

inline constexpr std::size_t VBAR_CACHE_SIZE = 32'768;
inline constexpr std::size_t SHORT_VBAR_CACHE_SIZE = 16'384;
inline constexpr std::size_t GLYPH_CACHE_SIZE = 4'000;
inline constexpr std::size_t MAX_DIMENSION = 8'192;
// MS-RDPEGFX: the glyph flag "MUST NOT be used in conjunction with a bitmap that has an area
// larger than 1024 square pixels".
inline constexpr std::size_t MAX_GLYPH_PIXELS = 1'024;

inline constexpr std::uint8_t FLAG_GLYPH_INDEX = 0x01;
inline constexpr std::uint8_t FLAG_GLYPH_HIT = 0x02;
inline constexpr std::uint8_t FLAG_CACHE_RESET = 0x04;

namespace detail {
// One run of the residual layer: a colour and how many pixels it paints.
struct ResidualRun {
    Bgr color;
    std::uint32_t length = 0;
};
}  // namespace detail

class ClearCodecDecoder {
  public:
    ClearCodecDecoder();

    // Decodes one bitmap of width × height into 4 bytes a pixel, blue green red alpha, rows top
    // to bottom; painted pixels get alpha 0xFF, untouched ones stay 0. Errors end the message;
    // cache changes made before the error stay, and a bitmap whose decode failed is not
    // stored as a glyph. The result views the decoder's own bitmap buffer, reused by every
    // call: it stays valid (and may be changed in place) until the next decode.
    [[nodiscard]] std::expected<std::span<std::uint8_t>, core::DecodeError> decode(
        core::Bytes bitmap, std::uint16_t width, std::uint16_t height);

    // Where the next stored V-bar and short V-bar land (for tests and diagnostics).
    [[nodiscard]] std::size_t vbar_cursor() const noexcept { return vbar_cursor_; }
    [[nodiscard]] std::size_t short_vbar_cursor() const noexcept { return short_cursor_; }

  private:
    struct ShortVBar {
        std::vector<Bgr> pixels;
        std::uint8_t y_on = 0;
    };
    struct Glyph {
        std::vector<std::uint8_t> bitmap;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    struct Canvas;
    // The bitmap buffer, at least `bytes` long; contents undefined.
    [[nodiscard]] std::uint8_t* bitmap_of(std::size_t bytes);

    [[nodiscard]] std::expected<void, core::DecodeError> resolve_vbar(const bands::Band& band,
                                                                      const bands::VBar& vbar,
                                                                      std::size_t x,
                                                                      Canvas& canvas);
    [[nodiscard]] std::expected<void, core::DecodeError> decode_subcodec_region(
        const subcodec::Region& region, Canvas& canvas);

    std::vector<std::vector<Bgr>> vbars_;
    std::vector<std::optional<ShortVBar>> short_vbars_;
    std::vector<std::optional<Glyph>> glyphs_;
    std::size_t vbar_cursor_ = 0;
    std::size_t short_cursor_ = 0;
    std::vector<Bgr> column_;                // scratch for one column
    std::vector<detail::ResidualRun> runs_;  // scratch for the residual runs
    std::unique_ptr<std::uint8_t[]> bitmap_;
    std::size_t bitmap_capacity_ = 0;
};

}  // namespace tessel::graphics::clearcodec
