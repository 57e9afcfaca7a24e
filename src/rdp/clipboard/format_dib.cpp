// The device-independent bitmap reader and writer.
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "rdp/clipboard/format.hpp"

namespace tolvarin::rdp::clipboard::format {
namespace {

// Converts packed bitmap bytes to RGBA pixels and back, with integers assembled byte by byte so
// that neither alignment nor host byte order matters. Reading checks the header fields, works out
// where the pixels start and how many bytes they need, and only then allocates and copies row by
// row. Writing does not reorder rows: it marks them as top-down and swaps red with blue.
constexpr std::size_t BITMAPINFOHEADER_SIZE = 40;
// Three 32-bit colour masks follow a 40-byte header with BI_BITFIELDS.
constexpr std::size_t BITFIELDS_PIXEL_START = BITMAPINFOHEADER_SIZE + 12;
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::string_view NONE = "the value is None";

// There is no bounds check here: the caller must ensure that off + 4 bytes exist. The casts come
// before the shifts so that a high top byte is not shifted into a sign bit.
std::uint32_t u32_at(std::span<const std::uint8_t> d, std::size_t off) {
    return static_cast<std::uint32_t>(d[off]) | static_cast<std::uint32_t>(d[off + 1]) << 8 |
           static_cast<std::uint32_t>(d[off + 2]) << 16 |
           static_cast<std::uint32_t>(d[off + 3]) << 24;
}
std::uint16_t u16_at(std::span<const std::uint8_t> d, std::size_t off) {
    return static_cast<std::uint16_t>(d[off] | d[off + 1] << 8);
}
// Lowest byte first, the inverse of u32_at: 40 is stored as 28 00 00 00 in hex.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

using Kind = ImageError::Kind;

std::unexpected<ImageError> fail(Kind kind, std::string message) {
    return std::unexpected(ImageError(kind, std::move(message)));
}

// a × b + c without overflow, or nothing.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return std::nullopt;
    }
    return sum;
}

}  // namespace

std::expected<ClipboardImage, ImageError> dib_to_rgba(std::span<const std::uint8_t> data) {
    // This must come first: the fields below are read at fixed offsets up to byte 19 without
    // further checks.
    if (data.size() < BITMAPINFOHEADER_SIZE) return fail(Kind::Malformed, "DIB data too short");
    const std::uint32_t header_size = u32_at(data, 0);
    // Longer headers are accepted because the size also says where the pixels begin; the upper
    // bound refuses a header that claims more than the data holds.
    if (header_size < BITMAPINFOHEADER_SIZE || header_size > data.size()) {
        return fail(Kind::Malformed, fmt::format("Invalid DIB header size: {}", header_size));
    }
    const auto width = static_cast<std::int32_t>(u32_at(data, 4));
    const auto height = static_cast<std::int32_t>(u32_at(data, 8));
    const std::uint16_t bit_count = u16_at(data, 14);
    const std::uint32_t compression = u32_at(data, 16);
    if (width <= 0)
        return fail(Kind::Malformed, fmt::format("Invalid DIB width: {} (must be > 0)", width));
    if (compression == BI_RLE8)
        return fail(Kind::Unsupported, "Unsupported DIB compression: BI_RLE8 (1)");
    if (compression == BI_RLE4)
        return fail(Kind::Unsupported, "Unsupported DIB compression: BI_RLE4 (2)");
    if (compression != BI_RGB && compression != BI_BITFIELDS) {
        return fail(Kind::Unsupported,
                    fmt::format("Unsupported DIB compression mode: {}", compression));
    }
    if (bit_count != 24 && bit_count != 32) {
        return fail(Kind::Unsupported, fmt::format("Unsupported bit depth: {}", bit_count));
    }

    // Only a 40-byte header has its masks behind it, so its pixels start at 52 with BI_BITFIELDS.
    // A longer header, say 124 bytes, contains them, and the pixels start right at 124.
    const std::size_t pixel_start =
        compression == BI_BITFIELDS && header_size == BITMAPINFOHEADER_SIZE ? BITFIELDS_PIXEL_START
                                                                            : header_size;
    const std::uint64_t bytes_per_pixel = bit_count / 8;
    // In 64 bits: the absolute value of INT32_MIN does not fit 32.
    const std::uint64_t rows = height < 0
                                   ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                   : static_cast<std::uint64_t>(height);
    // Stored rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes, and (15
    // + 3) & ~3 gives 16.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bytes_per_pixel + 3) & ~3ULL;
    const auto required = mul_add(stride, rows, pixel_start);
    if (!required) return fail(Kind::TooLarge, fmt::format("DIB size overflow: {}", NONE));
    // Bytes beyond the required size are tolerated and ignored.
    if (data.size() < *required) {
        return fail(Kind::Malformed, fmt::format("DIB data incomplete: expected {} bytes, got {}",
                                                 *required, data.size()));
    }

    // The pixels lie inside the data, so this size is bounded by it (4/3 of it at most).
    const auto w = static_cast<std::size_t>(width);
    const auto n_rows = static_cast<std::size_t>(rows);
    ClipboardImage image{w, n_rows, std::vector<std::uint8_t>(w * 4 * n_rows)};
    std::uint8_t* out = image.bytes.data();
    for (std::size_t r = 0; r < n_rows; ++r) {
        // The output is top-down, so a positive height reads backwards: of 3 rows, output row 0
        // comes from stored row 2. Computing src afresh for each row also skips the padding.
        const std::size_t stored = height > 0 ? n_rows - 1 - r : r;
        const std::uint8_t* src = data.data() + pixel_start + stride * stored;
        if (bit_count == 32) {
            for (std::size_t x = 0; x < w; ++x, src += 4, out += 4) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
                out[3] = src[3];
            }
        } else {
            for (std::size_t x = 0; x < w; ++x, src += 3, out += 4) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
                out[3] = 255;
            }
        }
    }
    return image;
}

std::expected<std::vector<std::uint8_t>, ImageError> rgba_to_dib(const ClipboardImage& image) {
    // From this width on, the multiplication by 4 below would wrap around in 64 bits.
    if (image.width >= (std::size_t{1} << 62)) {
        return fail(Kind::TooLarge, fmt::format("image width overflow in DIB: {}", NONE));
    }
    const std::uint64_t row_size = static_cast<std::uint64_t>(image.width) * 4;
    std::uint64_t image_size = 0;
    // The header stores the size in 32 bits: 32,768 by 32,768 pixels need 2^32 bytes, one more
    // than fits, and are refused.
    if (__builtin_mul_overflow(row_size, static_cast<std::uint64_t>(image.height), &image_size) ||
        image_size > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Kind::TooLarge, fmt::format("image too large for DIB: {}", NONE));
    }
    // Only the complete rows the buffer holds (none for a width of 0).
    const std::size_t rows = row_size == 0 ? 0 : image.bytes.size() / row_size;
    // The vector starts zeroed, so header bytes not set below stay 0.
    std::vector<std::uint8_t> out(BITMAPINFOHEADER_SIZE + rows * row_size);
    std::uint8_t* h = out.data();
    put_u32(h + 0, BITMAPINFOHEADER_SIZE);
    put_u32(h + 4, static_cast<std::uint32_t>(image.width));
    // The negative height declares top-down rows, which is why the loop below can copy them in
    // their existing order.
    put_u32(h + 8, static_cast<std::uint32_t>(-static_cast<std::int64_t>(image.height)));
    h[12] = 1;   // planes
    h[14] = 32;  // bit count
    put_u32(h + 16, BI_RGB);
    put_u32(h + 20, static_cast<std::uint32_t>(image_size));
    std::uint8_t* dst = out.data() + BITMAPINFOHEADER_SIZE;
    const std::uint8_t* src = image.bytes.data();
    // Rows of 4-byte pixels need no padding, so one loop runs across all of them.
    for (std::size_t i = 0; i < rows * row_size; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
    return out;
}

}  // namespace tolvarin::rdp::clipboard::format
