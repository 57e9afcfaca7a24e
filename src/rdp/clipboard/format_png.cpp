// The PNG reader and writer over libpng. libpng reports errors by longjmp: each call into it
// sits in a function whose own locals are all trivially destructible, and everything that
// owns memory lives in the caller's frame, so a jump skips no destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "rdp/clipboard/format.hpp"

namespace tolvarin::rdp::clipboard::format {
namespace {

constexpr std::size_t PNG_SIGNATURE_SIZE = 8;
// Signature, then the IHDR chunk: length, type, width and height (big-endian).
constexpr std::size_t IHDR_DIMENSIONS_END = PNG_SIGNATURE_SIZE + 16;
constexpr std::string_view NONE = "the value is None";

using Kind = ImageError::Kind;

std::unexpected<ImageError> fail(Kind kind, std::string message) {
    return std::unexpected(ImageError(kind, std::move(message)));
}

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The error text libpng gave last; set by the error callback before it jumps.
struct PngError {
    char text[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* err = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(err->text, sizeof err->text, "%s", message ? message : "unknown libpng error");
    png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void read_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (r->size - r->pos < n) png_error(png, "Read beyond end of data");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

// The read in two halves, so the pixels are allocated between them: the header with every
// transform to 8-bit RGBA set, then the rows.
struct ReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngError error;
    MemoryReader reader{};
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::size_t row_bytes = 0;
};

bool read_header(ReadState& s) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_read_fn(s.png, &s.reader, read_memory);
    // The dimensions were checked already; the limit is libpng's own guard against the same.
    png_set_user_limits(s.png, MAX_IMAGE_DIMENSION, MAX_IMAGE_DIMENSION);
    png_read_info(s.png, s.info);
    int bit_depth = 0;
    int colour_type = 0;
    png_get_IHDR(s.png, s.info, &s.width, &s.height, &bit_depth, &colour_type, nullptr, nullptr,
                 nullptr);
    png_set_expand(s.png);  // palette to RGB, gray below 8 bits to 8, tRNS to alpha
    png_set_strip_16(s.png);
    if (colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(s.png);
    }
    png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);  // no effect where alpha exists
    (void)png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    s.row_bytes = png_get_rowbytes(s.png, s.info);
    return true;
}

bool read_rows(ReadState& s, png_bytepp rows) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_read_image(s.png, rows);
    png_read_end(s.png, nullptr);
    return true;
}

struct MemoryWriter {
    std::vector<std::uint8_t>* out;
};

void write_memory(png_structp png, png_bytep data, png_size_t n) {
    auto* w = static_cast<MemoryWriter*>(png_get_io_ptr(png));
    w->out->insert(w->out->end(), data, data + n);
}
void flush_memory(png_structp) {}

bool write_png(png_structp png, png_infop info, MemoryWriter* writer, png_uint_32 width,
               png_uint_32 height, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, writer, write_memory, flush_memory);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::expected<ClipboardImage, ImageError> png_to_rgba(std::span<const std::uint8_t> data) {
    if (data.size() > MAX_PNG_DATA_SIZE) {
        return fail(Kind::TooLarge, fmt::format("Image data too large: {} bytes (max {})",
                                                data.size(), MAX_PNG_DATA_SIZE));
    }
    // The header is read first, so the dimensions are refused before libpng or we allocate
    // anything sized by them. IHDR is always the first chunk.
    if (data.size() >= IHDR_DIMENSIONS_END &&
        png_sig_cmp(data.data(), 0, PNG_SIGNATURE_SIZE) == 0 &&
        std::memcmp(data.data() + 12, "IHDR", 4) == 0) {
        const std::uint32_t w = be32(data.data() + 16);
        const std::uint32_t h = be32(data.data() + 20);
        if (w > MAX_IMAGE_DIMENSION || h > MAX_IMAGE_DIMENSION) {
            return fail(Kind::TooLarge,
                        fmt::format("Image dimensions too large: {}x{} (max {}x{})", w, h,
                                    MAX_IMAGE_DIMENSION, MAX_IMAGE_DIMENSION));
        }
    }

    ReadState s;
    s.reader = MemoryReader{data.data(), data.size(), 0};
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.error, on_error, on_warning);
    if (!s.png) return fail(Kind::Codec, fmt::format("decode image: {}", NONE));
    s.info = png_create_info_struct(s.png);
    struct Destroy {
        ReadState& s;
        ~Destroy() { png_destroy_read_struct(&s.png, s.info ? &s.info : nullptr, nullptr); }
    } destroy{s};
    if (!s.info) return fail(Kind::Codec, fmt::format("decode image: {}", NONE));

    if (!read_header(s)) return fail(Kind::Codec, fmt::format("decode image: {}", s.error.text));
    if (s.width > MAX_IMAGE_DIMENSION || s.height > MAX_IMAGE_DIMENSION) {
        return fail(Kind::TooLarge,
                    fmt::format("Image dimensions too large: {}x{} (max {}x{})", s.width, s.height,
                                MAX_IMAGE_DIMENSION, MAX_IMAGE_DIMENSION));
    }
    if (s.row_bytes != static_cast<std::size_t>(s.width) * 4) {
        return fail(Kind::Codec, "decode image: unexpected row layout after conversion to RGBA");
    }
    ClipboardImage image{s.width, s.height, std::vector<std::uint8_t>(s.row_bytes * s.height)};
    std::vector<png_bytep> rows(s.height);
    for (std::size_t r = 0; r < s.height; ++r) rows[r] = image.bytes.data() + r * s.row_bytes;
    if (!read_rows(s, rows.data()))
        return fail(Kind::Codec, fmt::format("decode image: {}", s.error.text));
    return image;
}

std::expected<std::vector<std::uint8_t>, ImageError> rgba_to_png(const ClipboardImage& image) {
    std::size_t needed = 0;
    if (__builtin_mul_overflow(image.width, image.height, &needed) ||
        __builtin_mul_overflow(needed, std::size_t{4}, &needed) ||
        (needed > 0 && image.bytes.size() < needed)) {
        return fail(Kind::Malformed, fmt::format("create image buffer: {}", NONE));
    }
    if (image.width > PNG_UINT_31_MAX || image.height > PNG_UINT_31_MAX) {
        return fail(Kind::TooLarge, "encode PNG: image dimensions exceed the PNG limit");
    }
    PngError error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
    if (!png) return fail(Kind::Codec, fmt::format("encode PNG: {}", NONE));
    png_infop info = png_create_info_struct(png);
    struct Destroy {
        png_structp& png;
        png_infop& info;
        ~Destroy() { png_destroy_write_struct(&png, info ? &info : nullptr); }
    } destroy{png, info};
    if (!info) return fail(Kind::Codec, fmt::format("encode PNG: {}", NONE));

    std::vector<std::uint8_t> out;
    MemoryWriter writer{&out};
    std::vector<png_bytep> rows(image.height);
    for (std::size_t r = 0; r < image.height; ++r) {
        // libpng only reads the rows; its interface is not const-qualified.
        rows[r] = const_cast<png_bytep>(image.bytes.data() + r * image.width * 4);
    }
    if (!write_png(png, info, &writer, static_cast<png_uint_32>(image.width),
                   static_cast<png_uint_32>(image.height), rows.data())) {
        return fail(Kind::Codec, fmt::format("encode PNG: {}", error.text));
    }
    return out;
}

}  // namespace tolvarin::rdp::clipboard::format
