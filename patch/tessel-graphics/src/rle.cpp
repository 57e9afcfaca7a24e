// Interleaved RLE decoding: order codes with run lengths, the first-line rule (no row above:
// black background, plain foreground), the pending foreground pixel after background runs,
// foreground/background bitmasks and dithered runs. Every read and write is checked first.
#include "tessel/graphics/rle.hpp"

#include <algorithm>

namespace tessel::graphics::rle {

std::string RleError::to_string() const {
    switch (kind_) {
        case Kind::InvalidBpp:
            return "invalid bytes per pixel: " + std::to_string(a_);
        case Kind::BadOrderCode:
            return "bad RLE order code";
        case Kind::NotEnoughBytes:
            return "not enough bytes: expected " + std::to_string(a_) + " bytes, but got " +
                   std::to_string(b_);
        case Kind::InvalidImageSize:
            return "invalid image size advertised: output buffer can only receive at most " +
                   std::to_string(a_) + " additional bytes, but " + std::to_string(b_) +
                   " bytes are required";
        case Kind::EmptyImage:
            return "height or width is zero";
        case Kind::UnexpectedZeroLength:
            return "unexpected zero-length";
    }
    return "rle error";
}

namespace {

enum Code : std::uint8_t {
    REGULAR_BG_RUN = 0x0,
    REGULAR_FG_RUN = 0x1,
    REGULAR_FGBG_IMAGE = 0x2,
    REGULAR_COLOR_RUN = 0x3,
    REGULAR_COLOR_IMAGE = 0x4,
    LITE_SET_FG_FG_RUN = 0xC,
    LITE_SET_FG_FGBG_IMAGE = 0xD,
    LITE_DITHERED_RUN = 0xE,
    MEGA_MEGA_BG_RUN = 0xF0,
    MEGA_MEGA_FG_RUN = 0xF1,
    MEGA_MEGA_FGBG_IMAGE = 0xF2,
    MEGA_MEGA_COLOR_RUN = 0xF3,
    MEGA_MEGA_COLOR_IMAGE = 0xF4,
    MEGA_MEGA_SET_FG_RUN = 0xF6,
    MEGA_MEGA_SET_FGBG_IMAGE = 0xF7,
    MEGA_MEGA_DITHERED_RUN = 0xF8,
    SPECIAL_FGBG_1 = 0xF9,
    SPECIAL_FGBG_2 = 0xFA,
    WHITE = 0xFD,
    BLACK = 0xFE,
};

class Decoder {
  public:
    Decoder(std::span<const std::uint8_t> src, std::uint8_t* dst, std::size_t size, std::size_t row,
            std::size_t bpp)
        : src_(src), dst_(dst), size_(size), row_(row), bpp_(bpp) {
        white_ = bpp == 1 ? 0xFF : bpp == 2 ? (bpp15_ ? 0x7FFF : 0xFFFF) : 0xFFFFFF;
    }
    void set_15bit() {
        bpp15_ = true;
        white_ = 0x7FFF;
    }

    std::expected<void, RleError> run();

  private:
    std::expected<void, RleError> need_in(std::size_t n) const {
        if (src_.size() - in_ < n)
            return std::unexpected(RleError::not_enough_bytes(n, src_.size() - in_));
        return {};
    }
    std::expected<void, RleError> need_out(std::size_t pixels) const {
        const std::size_t bytes = pixels * bpp_;
        if (size_ - out_ < bytes)
            return std::unexpected(RleError::invalid_image_size(size_ - out_, bytes));
        return {};
    }
    std::expected<std::uint32_t, RleError> read_pixel() {
        if (auto r = need_in(bpp_); !r) return std::unexpected(r.error());
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bpp_; ++i) v |= std::uint32_t{src_[in_ + i]} << (8 * i);
        in_ += bpp_;
        return v;
    }
    std::expected<std::uint8_t, RleError> read_u8() {
        if (auto r = need_in(1); !r) return std::unexpected(r.error());
        return src_[in_++];
    }
    void put(std::uint32_t v) noexcept {
        for (std::size_t i = 0; i < bpp_; ++i)
            dst_[out_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
        out_ += bpp_;
    }
    [[nodiscard]] std::uint32_t above() const noexcept {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bpp_; ++i) v |= std::uint32_t{dst_[out_ - row_ + i]} << (8 * i);
        return v;
    }
    std::expected<std::size_t, RleError> run_length(std::uint8_t header, std::uint8_t code);
    std::expected<void, RleError> fgbg(std::uint8_t mask, std::size_t n, std::uint32_t fg,
                                       bool first_line);

    std::span<const std::uint8_t> src_;
    std::uint8_t* dst_;
    std::size_t size_;
    std::size_t row_;
    std::size_t bpp_;
    std::size_t in_ = 0;
    std::size_t out_ = 0;
    bool bpp15_ = false;
    std::uint32_t white_;
};

std::expected<std::size_t, RleError> Decoder::run_length(std::uint8_t header, std::uint8_t code) {
    switch (code) {
        case REGULAR_BG_RUN:
        case REGULAR_FG_RUN:
        case REGULAR_COLOR_RUN:
        case REGULAR_COLOR_IMAGE: {
            if (header & 0x1F) return header & 0x1F;
            auto b = read_u8();
            if (!b) return std::unexpected(b.error());
            return std::size_t{*b} + 32;
        }
        case REGULAR_FGBG_IMAGE: {
            if (header & 0x1F) return std::size_t{header & 0x1Fu} * 8;
            auto b = read_u8();
            if (!b) return std::unexpected(b.error());
            return std::size_t{*b} + 1;
        }
        case LITE_SET_FG_FG_RUN:
        case LITE_DITHERED_RUN: {
            if (header & 0x0F) return header & 0x0F;
            auto b = read_u8();
            if (!b) return std::unexpected(b.error());
            return std::size_t{*b} + 16;
        }
        case LITE_SET_FG_FGBG_IMAGE: {
            if (header & 0x0F) return std::size_t{header & 0x0Fu} * 8;
            auto b = read_u8();
            if (!b) return std::unexpected(b.error());
            return std::size_t{*b} + 1;
        }
        default: {
            if (auto r = need_in(2); !r) return std::unexpected(r.error());
            const std::size_t n = src_[in_] | (src_[in_ + 1] << 8);
            in_ += 2;
            if (n == 0) return std::unexpected(RleError::unexpected_zero_length());
            return n;
        }
    }
}

std::expected<void, RleError> Decoder::fgbg(std::uint8_t mask, std::size_t n, std::uint32_t fg,
                                            bool first_line) {
    if (auto r = need_out(n); !r) return r;
    for (std::size_t i = 0; i < n; ++i) {
        const bool set = (mask >> i) & 1u;
        if (first_line) {
            put(set ? fg : 0);
        } else {
            const std::uint32_t a = above();
            put(set ? a ^ fg : a);
        }
    }
    return {};
}

std::expected<void, RleError> Decoder::run() {
    bool first_line = true;
    bool insert_fg = false;
    std::uint32_t fg = white_;

    while (in_ < src_.size()) {
        if (first_line && out_ >= row_) {
            first_line = false;
            insert_fg = false;
        }
        const std::uint8_t header = src_[in_++];
        std::uint8_t code;
        if (header < 0xC0) {
            code = header >> 5;
            if (code > REGULAR_COLOR_IMAGE) return std::unexpected(RleError::bad_order_code());
        } else if (header < 0xF0) {
            code = header >> 4;
            if (code > LITE_DITHERED_RUN) return std::unexpected(RleError::bad_order_code());
        } else {
            code = header;
            const bool valid = (code >= 0xF0 && code <= 0xF4) || (code >= 0xF6 && code <= 0xFA) ||
                               code == WHITE || code == BLACK;
            if (!valid) return std::unexpected(RleError::bad_order_code());
        }

        if (code == REGULAR_BG_RUN || code == MEGA_MEGA_BG_RUN) {
            auto len = run_length(header, code);
            if (!len) return std::unexpected(len.error());
            std::size_t n = *len;
            if (auto r = need_out(n); !r) return r;
            if (first_line) {
                if (insert_fg) {
                    put(fg);
                    --n;
                }
                for (; n > 0; --n) put(0);
            } else {
                if (insert_fg) {
                    put(above() ^ fg);
                    --n;
                }
                for (; n > 0; --n) put(above());
            }
            insert_fg = true;
            continue;
        }
        insert_fg = false;

        switch (code) {
            case REGULAR_FG_RUN:
            case MEGA_MEGA_FG_RUN:
            case LITE_SET_FG_FG_RUN:
            case MEGA_MEGA_SET_FG_RUN: {
                auto len = run_length(header, code);
                if (!len) return std::unexpected(len.error());
                if (code == LITE_SET_FG_FG_RUN || code == MEGA_MEGA_SET_FG_RUN) {
                    auto p = read_pixel();
                    if (!p) return std::unexpected(p.error());
                    fg = *p;
                }
                if (auto r = need_out(*len); !r) return r;
                for (std::size_t n = 0; n < *len; ++n) put(first_line ? fg : above() ^ fg);
                break;
            }
            case LITE_DITHERED_RUN:
            case MEGA_MEGA_DITHERED_RUN: {
                auto len = run_length(header, code);
                if (!len) return std::unexpected(len.error());
                auto a = read_pixel();
                if (!a) return std::unexpected(a.error());
                auto b = read_pixel();
                if (!b) return std::unexpected(b.error());
                if (auto r = need_out(*len * 2); !r) return r;
                for (std::size_t n = 0; n < *len; ++n) {
                    put(*a);
                    put(*b);
                }
                break;
            }
            case REGULAR_COLOR_RUN:
            case MEGA_MEGA_COLOR_RUN: {
                auto len = run_length(header, code);
                if (!len) return std::unexpected(len.error());
                auto p = read_pixel();
                if (!p) return std::unexpected(p.error());
                if (auto r = need_out(*len); !r) return r;
                for (std::size_t n = 0; n < *len; ++n) put(*p);
                break;
            }
            case REGULAR_FGBG_IMAGE:
            case MEGA_MEGA_FGBG_IMAGE:
            case LITE_SET_FG_FGBG_IMAGE:
            case MEGA_MEGA_SET_FGBG_IMAGE: {
                auto len = run_length(header, code);
                if (!len) return std::unexpected(len.error());
                if (code == LITE_SET_FG_FGBG_IMAGE || code == MEGA_MEGA_SET_FGBG_IMAGE) {
                    auto p = read_pixel();
                    if (!p) return std::unexpected(p.error());
                    fg = *p;
                }
                std::size_t n = *len;
                while (n > 0) {
                    auto mask = read_u8();
                    if (!mask) return std::unexpected(mask.error());
                    const std::size_t chunk = n > 8 ? 8 : n;
                    if (auto r = fgbg(*mask, chunk, fg, first_line); !r) return r;
                    n -= chunk;
                }
                break;
            }
            case REGULAR_COLOR_IMAGE:
            case MEGA_MEGA_COLOR_IMAGE: {
                auto len = run_length(header, code);
                if (!len) return std::unexpected(len.error());
                const std::size_t bytes = *len * bpp_;
                if (auto r = need_in(bytes); !r) return r;
                if (auto r = need_out(*len); !r) return r;
                std::copy_n(src_.data() + in_, bytes, dst_ + out_);
                in_ += bytes;
                out_ += bytes;
                break;
            }
            case SPECIAL_FGBG_1:
                if (auto r = fgbg(0x03, 8, fg, first_line); !r) return r;
                break;
            case SPECIAL_FGBG_2:
                if (auto r = fgbg(0x05, 8, fg, first_line); !r) return r;
                break;
            case WHITE:
                if (auto r = need_out(1); !r) return r;
                put(white_);
                break;
            case BLACK:
                if (auto r = need_out(1); !r) return r;
                put(0);
                break;
            default:
                return std::unexpected(RleError::bad_order_code());
        }
    }
    return {};
}

}  // namespace

std::expected<RlePixelFormat, RleError> decompress(std::span<const std::uint8_t> src,
                                                   std::vector<std::uint8_t>& out,
                                                   std::size_t width, std::size_t height,
                                                   std::size_t bpp) {
    RlePixelFormat format;
    std::size_t bytes;
    switch (bpp) {
        case 8:
            format = RlePixelFormat::Rgb8, bytes = 1;
            break;
        case 15:
            format = RlePixelFormat::Rgb15, bytes = 2;
            break;
        case 16:
            format = RlePixelFormat::Rgb16, bytes = 2;
            break;
        case 24:
            format = RlePixelFormat::Rgb24, bytes = 3;
            break;
        default:
            return std::unexpected(RleError::invalid_bpp(static_cast<std::uint32_t>(bpp)));
    }
    if (width == 0 || height == 0) return std::unexpected(RleError::empty_image());
    const std::size_t start = out.size();
    const std::size_t size = width * height * bytes;
    out.resize(start + size, 0);
    Decoder d{src, out.data() + start, size, width * bytes, bytes};
    if (bpp == 15) d.set_15bit();
    if (auto r = d.run(); !r) return std::unexpected(r.error());
    return format;
}

}  // namespace tessel::graphics::rle
