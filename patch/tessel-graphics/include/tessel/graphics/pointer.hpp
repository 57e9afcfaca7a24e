// Pointer shapes: an XOR colour mask (1, 16, 24 or 32 bits per pixel) and a 1-bit AND mask
// into a top-down RGBA image with its hot spot, for the web view's cursor or for drawing into
// the session framebuffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/error.hpp"

namespace tessel::graphics::pointer {

struct PointerSource {
    std::span<const std::uint8_t> xor_mask;
    std::span<const std::uint8_t> and_mask;  // may be empty: all zero bits
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t xor_bpp = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
};

struct DecodedPointer {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    std::vector<std::uint8_t> bitmap_data;  // RGBA, rows top to bottom
    bool operator==(const DecodedPointer&) const = default;
};

struct InvalidXorMaskSize {
    std::size_t expected;
    std::size_t actual;
};
struct InvalidAndMaskSize {
    std::size_t expected;
    std::size_t actual;
};
struct NotSupportedBpp {
    std::uint16_t bpp;
};

class PointerDecodeError {
  public:
    using Kind =
        std::variant<core::PduError, InvalidXorMaskSize, InvalidAndMaskSize, NotSupportedBpp>;
    PointerDecodeError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: a variant's wrapper
    [[nodiscard]] const Kind& kind() const noexcept { return kind_; }
    [[nodiscard]] std::string to_string() const;

  private:
    Kind kind_;
};

inline std::ostream& operator<<(std::ostream& os, const PointerDecodeError& e) {
    return os << e.to_string();
}

// `web_view_draws`: the web view shows the shape as its cursor (true), or the client blends it
// into the framebuffer (false, colours premultiplied by alpha and the invert marker kept).
std::expected<DecodedPointer, PointerDecodeError> decode_pointer_bitmap(const PointerSource& src,
                                                                        bool web_view_draws);

// Row sizes of the masks.
[[nodiscard]] constexpr std::size_t xor_row_size(std::size_t width, std::size_t bpp) noexcept {
    return (width * bpp + 15) / 16 * 2;
}
[[nodiscard]] constexpr std::size_t and_row_size(std::size_t width) noexcept {
    return (width + 15) / 16 * 2;
}

}  // namespace tessel::graphics::pointer
