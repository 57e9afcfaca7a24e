// Conversions between the clipboard's image formats on the wire (the device-independent
// bitmap of formats 8 and 17, and PNG) and the clipboard facility's RGBA image. Plain
// functions without state; each check runs before the output is allocated, and a failure is
// an ImageError whose message names the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/clipboard_image.hpp"
#include "rdp/clipboard/image_error.hpp"

namespace tolvarin::rdp::clipboard::format {

using platform::ClipboardImage;

// PNG data beyond this is refused before decoding (64 MiB).
inline constexpr std::size_t MAX_PNG_DATA_SIZE = 67'108'864;
// Largest PNG width and height accepted; checked on the header, before the pixels are
// allocated, so a small file cannot make us reserve more than 16,384² pixels.
inline constexpr std::uint32_t MAX_IMAGE_DIMENSION = 16'384;

// Formats 8 (CF_DIB) and 17 (CF_DIBV5) from the server: 24- or 32-bit, BI_RGB or
// BI_BITFIELDS (masks are not read), rows bottom-up for a positive height and top-down for a
// negative one (INT32_MIN included: the row count is taken in 64 bits). 32-bit pixels keep
// their fourth byte as alpha; 24-bit ones get alpha 255.
[[nodiscard]] std::expected<ClipboardImage, ImageError> dib_to_rgba(
    std::span<const std::uint8_t> data);

// Any other image format from the server (its "PNG"), as 8-bit RGBA. Data above 64 MiB and
// dimensions above 16,384 are refused before any pixel buffer exists.
[[nodiscard]] std::expected<ClipboardImage, ImageError> png_to_rgba(
    std::span<const std::uint8_t> data);

// A 40-byte BI_RGB header (top-down, 32 bits) and the rows as B, G, R, A. Only the complete
// rows the buffer holds are written. An image of width 0 gives the header alone.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> rgba_to_dib(
    const ClipboardImage& image);

// An 8-bit RGBA PNG with the encoder's default compression and filters.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ImageError> rgba_to_png(
    const ClipboardImage& image);

}  // namespace tolvarin::rdp::clipboard::format
