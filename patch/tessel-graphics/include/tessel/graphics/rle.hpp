// Interleaved RLE of bitmap updates (RLE_BITMAP_STREAM at 8, 15, 16 and 24 bits per pixel):
// a pure function from the compressed stream to little-endian pixel values in the stream's
// row order (bottom-up for bitmap updates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace tessel::graphics::rle {

enum class RlePixelFormat : std::uint8_t { Rgb24, Rgb16, Rgb15, Rgb8 };

class RleError {
  public:
    enum class Kind : std::uint8_t {
        InvalidBpp,
        BadOrderCode,
        NotEnoughBytes,
        InvalidImageSize,
        EmptyImage,
        UnexpectedZeroLength,
    };

    static RleError invalid_bpp(std::uint32_t bpp) { return {Kind::InvalidBpp, bpp, 0}; }
    static RleError bad_order_code() { return {Kind::BadOrderCode, 0, 0}; }
    static RleError not_enough_bytes(std::size_t expected, std::size_t actual) {
        return {Kind::NotEnoughBytes, expected, actual};
    }
    static RleError invalid_image_size(std::size_t room, std::size_t required) {
        return {Kind::InvalidImageSize, room, required};
    }
    static RleError empty_image() { return {Kind::EmptyImage, 0, 0}; }
    static RleError unexpected_zero_length() { return {Kind::UnexpectedZeroLength, 0, 0}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string to_string() const;
    bool operator==(const RleError&) const = default;

  private:
    RleError(Kind k, std::size_t a, std::size_t b) : kind_(k), a_(a), b_(b) {}
    Kind kind_;
    std::size_t a_;
    std::size_t b_;
};

inline std::ostream& operator<<(std::ostream& os, const RleError& e) {
    return os << e.to_string();
}

// Appends width × height pixels of 1, 2 or 3 bytes to `out` (zeroed first, then written in
// place); a stream that ends early leaves the rest zero.
std::expected<RlePixelFormat, RleError> decompress(std::span<const std::uint8_t> src,
                                                   std::vector<std::uint8_t>& out,
                                                   std::size_t width, std::size_t height,
                                                   std::size_t bpp);

}  // namespace tessel::graphics::rle
